/*
 * Checks how lines of text become import entries, first one line at a time, then whole files and
 * strings. An entry carries its line number, a kind (link or search), a tidied value and a
 * normalised key that is equal for different spellings of the same thing. The single-line cases
 * form one table that runs through a parameterised test, while the later tests compare spellings
 * with each other and follow line numbers across different line endings. Files are decoded
 * strictly, so one bad byte fails the whole file.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "planning/importer.h"
#include "support.h"

namespace velmora {
namespace {

struct LineCase {
  // Becomes the last part of the test's name, so it must be unique within the table and use only
  // letters, digits and underscores.
  const char* name;
  QString line;
  std::optional<SourceKind> kind;  // nothing: the line gives no entry
  QString value;
  QString key;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LineCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseImportLine : public ::testing::TestWithParam<LineCase> {};

// Value and key serve different ends. The value is what gets stored and must still work as a link
// or search text, while the key exists for comparing, so it may drop the scheme or fold the case:
// "Straße Lied" keeps its spelling as value and has the key "search:strasse lied".
TEST_P(ParseImportLine, GivesTheCanonicalValueAndKey) {
  const LineCase& c = GetParam();
  // The 7 is arbitrary. It shows that the line number is passed through and not counted here.
  const auto entry = parse_import_line(c.line, 7);
  // The return is needed because the checks below read the entry. The text streamed after the
  // expectation is evaluated only on failure, so an empty entry is not read there.
  if (!c.kind) {
    EXPECT_FALSE(entry.has_value()) << entry->value.toStdString();
    return;
  }
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->line_number, 7);
  EXPECT_EQ(entry->kind, *c.kind);
  EXPECT_EQ(entry->value, c.value);
  EXPECT_EQ(entry->normalized_key, c.key);
}

// 32768 characters, enough to show that a long link is neither cut nor turned into a search.
const QString LONG_PATH = QString(32 * 1024, u'a');

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseImportLine,
    ::testing::Values(
        LineCase{"watch_link_tidied", "https://WWW.YouTube.COM/watch?v=abcDEF12345&list=PLx&si=zz&utm_source=a#t=5",
                 SourceKind::Url, "https://youtube.com/watch?list=PLx&v=abcDEF12345", "url:youtube:abcDEF12345"},
        LineCase{"schemeless_short_link", "youtu.be/abcDEF12345?t=42", SourceKind::Url,
                 "https://youtu.be/abcDEF12345?t=42", "url:youtube:abcDEF12345"},
        LineCase{"schemeless_music_link", "music.youtube.com/watch?v=abcDEF12345", SourceKind::Url,
                 "https://music.youtube.com/watch?v=abcDEF12345", "url:youtube:abcDEF12345"},
        LineCase{"schemeless_mobile_shorts", "m.youtube.com/shorts/abcDEF12345/", SourceKind::Url,
                 "https://m.youtube.com/shorts/abcDEF12345", "url:youtube:abcDEF12345"},
        LineCase{"embed_link", "https://www.youtube.com/embed/abcDEF12345?start=3", SourceKind::Url,
                 "https://youtube.com/embed/abcDEF12345?start=3", "url:youtube:abcDEF12345"},
        // The key reads the canonical (sorted) query, so "last" is the last after sorting.
        LineCase{"last_non_empty_v_counts", "https://youtube.com/watch?v=first1234&v=abcDEF12345&v=", SourceKind::Url,
                 "https://youtube.com/watch?v=&v=abcDEF12345&v=first1234", "url:youtube:first1234"},
        LineCase{"other_link_sorted_and_cleaned", "HTTP://Example.COM//a//b/?b=2&a=1&flag&fbclid=9", SourceKind::Url,
                 "http://example.com/a/b?a=1&b=2&flag=", "url://example.com/a/b?a=1&b=2&flag="},
        LineCase{"short_id_is_no_video", "https://youtube.com/watch?v=abc", SourceKind::Url,
                 "https://youtube.com/watch?v=abc", "url://youtube.com/watch?v=abc"},
        LineCase{"form_encoding", "https://example.com/?q=a+b%20c&z=%C3%A4", SourceKind::Url,
                 "https://example.com/?q=a+b+c&z=%C3%A4", "url://example.com/?q=a+b+c&z=%C3%A4"},
        LineCase{"tracking_names_fold", "https://example.com/p?UTM_Medium=x&SI=1&Keep=1&gclid=2", SourceKind::Url,
                 "https://example.com/p?Keep=1", "url://example.com/p?Keep=1"},
        LineCase{"semicolon_is_no_separator", "https://example.com/p?a=1;b=2", SourceKind::Url,
                 "https://example.com/p?a=1%3Bb%3D2", "url://example.com/p?a=1%3Bb%3D2"},
        LineCase{"broken_percent_bytes_replaced", "https://example.com/p?x=%FF", SourceKind::Url,
                 "https://example.com/p?x=%EF%BF%BD", "url://example.com/p?x=%EF%BF%BD"},
        LineCase{"byte_order_mark_in_query_kept", "https://example.com/p?%EF%BB%BFa=1", SourceKind::Url,
                 "https://example.com/p?%EF%BB%BFa=1", "url://example.com/p?%EF%BB%BFa=1"},
        LineCase{"www_prefix_without_scheme", "www.example.org", SourceKind::Url, "https://example.org/",
                 "url://example.org/"},
        // The stored link must read back as itself: no "www." stays in front,
        // and a host that is nothing but "www." is kept.
        LineCase{"repeated_www_removed", "https://www.WWW.example.org/x", SourceKind::Url, "https://example.org/x",
                 "url://example.org/x"},
        LineCase{"www_alone_stays_the_host", "www.", SourceKind::Url, "https://www./", "url://www./"},
        LineCase{"byte_order_mark_after_blanks", QStringLiteral("  \uFEFF\uFEFFhttps://example.com/x"), SourceKind::Url,
                 "https://example.com/x", "url://example.com/x"},
        // Blanks behind a mark go with it, so no mark stays in front of a value.
        LineCase{"marks_and_controls_mixed", QString::fromUtf16(u"\uFEFF\x04\0\uFEFFsong", 8), SourceKind::Search,
                 "song", "search:song"},
        LineCase{"comment_behind_mark_and_control", QString::fromUtf16(u"\uFEFF\x04# note", 8), std::nullopt, {}, {}},
        LineCase{"tidied_search", "  Artist   -  Title  ", SourceKind::Search, "Artist - Title",
                 "search:artist - title"},
        LineCase{"full_case_folding", QStringLiteral("Straße Lied"), SourceKind::Search, QStringLiteral("Straße Lied"),
                 "search:strasse lied"},
        LineCase{"hash_inside_stays", "Title # part; two", SourceKind::Search, "Title # part; two",
                 "search:title # part; two"},
        LineCase{"link_with_blank", "https://example.com/a b", SourceKind::Search, "https://example.com/a b",
                 "search:https://example.com/a b"},
        LineCase{"other_scheme", "ftp://host/file", SourceKind::Search, "ftp://host/file", "search:ftp://host/file"},
        LineCase{"windows_path", "C:\\Music\\x.mp3", SourceKind::Search, "C:\\Music\\x.mp3", "search:c:\\music\\x.mp3"},
        LineCase{"bare_domain_is_search", "example.com/page", SourceKind::Search, "example.com/page",
                 "search:example.com/page"},
        LineCase{"option_like_search", "--exec rm -rf /", SourceKind::Search, "--exec rm -rf /",
                 "search:--exec rm -rf /"},
        LineCase{"control_characters_become_blanks", QString::fromUtf16(u"abc\0def\x1b[31m", 12), SourceKind::Search,
                 "abc def [31m", "search:abc def [31m"},
        LineCase{"line_breaks_inside_a_link", "https://example.com/a\r\nb", SourceKind::Search,
                 "https://example.com/a b", "search:https://example.com/a b"},
        LineCase{"lone_surrogate_replaced", QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b"),
                 SourceKind::Search, QStringLiteral("a\uFFFDb"), QStringLiteral("search:a\uFFFDb")},
        LineCase{"very_long_link", "https://example.com/" + LONG_PATH, SourceKind::Url,
                 "https://example.com/" + LONG_PATH, "url://example.com/" + LONG_PATH},
        LineCase{"hash_comment", "  # note", std::nullopt, {}, {}},
        LineCase{"semicolon_comment", "; note", std::nullopt, {}, {}},
        LineCase{"slash_comment", "// https://example.com", std::nullopt, {}, {}},
        LineCase{"empty", "", std::nullopt, {}, {}},
        LineCase{"unicode_blanks_only", QStringLiteral("\t\u00a0\u2003 "), std::nullopt, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImportEntries, OneVideoSpelledManyWaysHasOneKey) {
  // The spellings differ in scheme, host, path form, parameter order and extra parameters. Only
  // the video id is common to them, so the key must rest on that alone.
  const QStringList spellings = {"https://www.youtube.com/watch?v=abcDEF12345&t=1", "youtu.be/abcDEF12345",
                                 "http://m.youtube.com/watch?v=abcDEF12345&list=PL1", "youtube.com/live/abcDEF12345",
                                 "music.youtube.com/watch?feature=share&v=abcDEF12345"};
  for (const QString& spelling : spellings) {
    const auto entry = parse_import_line(spelling);
    ASSERT_TRUE(entry) << spelling.toStdString();
    EXPECT_EQ(entry->normalized_key, "url:youtube:abcDEF12345") << spelling.toStdString();
  }
  EXPECT_EQ(parse_import_line("http://example.com/p")->normalized_key,
            parse_import_line("https://EXAMPLE.com/p/")->normalized_key);
}

TEST(ImportEntries, IsUrlAndYoutubeTest) {
  struct Case {
    QString value;
    bool url;
  };
  for (const Case& c : std::vector<Case>{{"https://example.com", true},
                                         {"HTTPS://example.com", true},
                                         {"youtube.com/watch?v=abcDEF12345", true},
                                         {"YOUTU.BE/abcDEF12345", true},
                                         {"https://", false},
                                         {"https:///path", false},
                                         {"http://[::1/x", false},
                                         {"mailto:a@b.c", false},
                                         {"", false}}) {
    EXPECT_EQ(is_url(c.value), c.url) << c.value.toStdString();
  }
  // A search counts as a YouTube source whatever its text says. For a link the host decides.
  EXPECT_TRUE(is_youtube_source(SourceKind::Search, "anything"));
  EXPECT_TRUE(is_youtube_source(SourceKind::Url, "https://music.YouTube.com/watch?v=x"));
  EXPECT_TRUE(is_youtube_source(SourceKind::Url, "https://youtu.be/x"));
  EXPECT_FALSE(is_youtube_source(SourceKind::Url, "https://vimeo.com/1"));
}

TEST(ImportFiles, NumbersPhysicalLinesOverEveryLineEnding) {
  test::TempDir dir;
  const QString path = dir.file("links.txt");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // BOM, then LF, CR LF and CR line ends, comments and blanks in between.
  file.write(
      "\xEF\xBB\xBFhttps://example.com/one\n# comment\r\n\r\n  Song  Title \rwww.example.org/two\n; x\n"
      "last line without end");
  // QFile buffers its writes, so the file must be closed before the parser opens it by path, or it
  // could read too little.
  file.close();

  const std::vector<ImportEntry> entries = parse_txt_file(path);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], (ImportEntry{1, SourceKind::Url, "https://example.com/one", "url://example.com/one"}));
  EXPECT_EQ(entries[1], (ImportEntry{4, SourceKind::Search, "Song Title", "search:song title"}));
  EXPECT_EQ(entries[2], (ImportEntry{5, SourceKind::Url, "https://example.org/two", "url://example.org/two"}));
  EXPECT_EQ(entries[3].line_number, 7);
  EXPECT_EQ(entries[3].value, "last line without end");
}

TEST(ImportFiles, UnreadableOrUndecodableFilesFailWhole) {
  test::TempDir dir;
  EXPECT_THROW(parse_txt_file(dir.file("missing.txt")), FileError);
  // Each sample breaks UTF-8 in another way: a byte that cannot occur, an encoded surrogate, an
  // overlong form and a sequence cut off at the end. The first one starts with a good line, so a
  // parser that returned the entries read so far would be caught.
  const std::vector<QByteArray> bad = {
      QByteArray("https://example.com/ok\nbad \xff byte\n"),
      QByteArray("encoded surrogate \xed\xa0\x80\n"),
      QByteArray("overlong \xc0\xaf slash\n"),
      QByteArray("cut short at the end \xe2\x82"),
  };
  for (const QByteArray& bytes : bad) {
    const QString path = dir.file("bad.txt");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    // Closed before parsing for the same reason as above. The path is used again for the next
    // sample, which replaces the content.
    file.close();
    EXPECT_THROW(parse_txt_file(path), TextDecodeError) << bytes.toStdString();
  }
}

TEST(ImportFiles, TextInMemorySplitsAtEveryUnicodeLineBoundary) {
  const auto entries = parse_text(QStringLiteral("first\u2028second\x0bthird\r\n\x85# c\u2029fifth"));
  std::vector<std::pair<int, QString>> got;
  for (const auto& e : entries) got.emplace_back(e.line_number, e.value);
  const std::vector<std::pair<int, QString>> want = {{1, "first"}, {2, "second"}, {3, "third"}, {6, "fifth"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(parse_txt("a\nb").size(), 2u);
}

}  // namespace
}  // namespace velmora
