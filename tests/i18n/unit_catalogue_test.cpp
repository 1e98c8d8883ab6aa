/*
 * Checks the text catalogue from three sides: the tables against one another, the lookup with its
 * language choice and placeholder filling, and the keys that the program's sources ask for. The
 * table tests compare key sets and placeholder fields, with German as the reference. The lookup
 * tests run translate(), resolved_language() and format_placeholders() over rows of input and
 * expected text. For the last part a small scanner reads the sources below src/, cuts the first
 * argument out of each translate call it recognises and collects the string literals as keys or
 * key prefixes. It works on plain text and not on parsed C++, so its rules about quotes and
 * brackets matter.
 */
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>

#include "support.h"
#include "ui/i18n/i18n.h"

namespace velmora {
namespace {

// Every "{...}" field of a text, as written ("{percent:.1f}" stays whole), sorted.
QStringList fields_of(const QString& text) {
  // Matches a pair of braces with no other brace between them, format part included.
  static const QRegularExpression field(QStringLiteral(R"(\{[^{}]*\})"));
  QStringList fields;
  auto matches = field.globalMatch(text);
  while (matches.hasNext()) fields << matches.next().captured(0);
  // Sorted because a translation may put its fields in another order than the German text;
  // repeated fields stay in the list and must be repeated there too.
  fields.sort();
  return fields;
}

// Returns the keys as a set, so two languages can be compared regardless of the order in their
// tables.
QSet<QString> keys_of(const QString& language) {
  const auto& table = catalogue_table(language);
  return QSet<QString>(table.keyBegin(), table.keyEnd());
}

TEST(Catalogue, GermanAndEnglishHoldTheSameKeysAndOtherLanguagesOnlyKnownOnes) {
  const QSet<QString> german = keys_of("de");
  // Fatal, since with an empty reference the comparisons below would say nothing useful about the
  // texts.
  ASSERT_FALSE(german.isEmpty()) << "the compiled-in catalogue could not be read";
  EXPECT_EQ(keys_of("en"), german);
  // French stands for the four partial languages. The loop requires the other three to have the
  // same keys, so the subset check against German below covers them as well.
  const QSet<QString> french = keys_of("fr");
  ASSERT_FALSE(french.isEmpty());
  for (const QString language : {"es", "ja", "ru"}) {
    EXPECT_EQ(keys_of(language), french) << language.toStdString() << " differs from the other partial languages";
  }
  for (const QString& key : french) EXPECT_TRUE(german.contains(key)) << key.toStdString();
}

TEST(Catalogue, EveryTranslationKeepsExactlyThePlaceholdersOfItsGermanText) {
  const auto& german = catalogue_table("de");
  for (const QString& language : CATALOGUE_LANGUAGES) {
    const auto& table = catalogue_table(language);
    for (auto it = table.begin(); it != table.end(); ++it) {
      EXPECT_FALSE(it.value().trimmed().isEmpty())
          << language.toStdString() << " " << it.key().toStdString() << " is blank";
      // Fields are compared with their format, so "{percent}" in place of "{percent:.1f}" fails.
      // For a key that German lacks, value() gives an empty text without fields.
      EXPECT_EQ(fields_of(it.value()), fields_of(german.value(it.key())))
          << language.toStdString() << " " << it.key().toStdString() << ": " << it.value().toStdString();
    }
  }
}

// The English texts that callers rely on word for word (their placeholders are
// what the window fills).
TEST(Catalogue, EnglishContractTexts) {
  // Texts are compared character by character. Some use a plain hyphen and others a typographic
  // dash or a single ellipsis character, so swapping one for the other breaks a row.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"import.detail", "Batch {batch}/{total} - {queued} ready, {quarantined} quarantined{extra}"},
      {"import.resume",
       "Continuing in {countdown} - batch {batch}/{total} - {queued} ready, {quarantined} quarantined{extra}"},
      {"import.tooltip", "{completed}/{total} batches fully checked"},
      {"import.jobs", "TXT imports ({count})"},
      {"import.state.preparing", "Preparing"},
      {"import.state.preparing.detail", "Reading entries"},
      {"import.state.paused", "Paused"},
      {"import.state.stopped", "Stopped"},
      {"import.state.failed", "Failed"},
      {"import.access_check", "YouTube access verification required"},
      {"import.access_resume",
       "Retrying in {countdown} - batch {batch}/{total} - {queued} ready, {quarantined} quarantined{extra}"},
      {"activity.idle", "-"},
      {"live.status.no_data", "No data received - retry follows"},
      {"status.ready", "Ready"},
      {"queue.verify.browser.default", "Default browser ({browser})"},
      {"queue.verify.browser.other", "Choose {browser}"},
      {"queue.verify.error.browser_running",
       "Velmora's separate verification window in {browser} is still open. Close only that window and check the "
       "session again."},
      {"queue.verify.error.browser_unavailable",
       "No YouTube session was found in Velmora's separate {browser} profile. Sign in there, open the video, and close "
       "only the verification window."},
      {"queue.verify.error.still_blocked",
       "YouTube still rejects the separate {browser} session. Sign in inside the verification window, briefly open the "
       "video, close that window, and check again."},
      {"overview.empty", "No entries yet"},
      {"overview.current.none", "Current: –"},
      {"overview.current", "Current: {index}/{total} · {source}"},
      {"overview.summary", "{completed}/{total} completed · {percent:.1f}%"},
      {"overview.detail", "{active} active · {waiting} open · {problems} need attention"},
      {"queue.count.one", "{count} entry"},
      {"queue.count.many", "{count} entries"},
      {"queue.status.pending", "Ready"},
      {"queue.status.running", "Running"},
      {"queue.status.retry_wait", "Waiting"},
      {"queue.status.paused", "Paused"},
      {"queue.status.completed", "Completed"},
      {"queue.status.needs_attention", "Quarantine"},
      {"queue.status.failed", "Quarantine (5×)"},
      {"progress.remaining", "{time} remaining"},
      {"progress.running", "Download running"},
      {"progress.unknown", "Download running; total size not known yet"},
      {"disk.choose", "Free space: choose a storage location"},
      {"disk.unavailable", "Free space: storage location unavailable"},
      {"disk.free", "Free space: {free} ({percent:.0f}% free)"},
      {"disk.tooltip", "{path}\n{free} free of {total}"},
      {"runtime.queue.preparing", "Preparing queue …"},
      {"runtime.engine.preparing", "Preparing download engine …"},
      {"runtime.queue.searching", "Queue is looking for the next download …"},
      {"runtime.queue.completed", "Queue completed."},
      {"runtime.queue.paused", "Queue paused."},
      {"runtime.queue.running", "The queue is already running."},
      {"runtime.settings.saved", "Settings saved."},
      {"runtime.engine.checking", "Checking download engine …"},
      {"runtime.pause.requested", "Pause requested — active downloads will stop at their .part file."},
      {"runtime.download.starting", "Starting download: {value}"},
      {"runtime.engine.ready", "Download engine ready: {value}"},
      {"runtime.start", "Started: {value}"},
      {"runtime.finished", "Completed: {value}"},
      {"runtime.retry.marked", "{count} {noun} queued for another attempt."},
      {"runtime.import.running",
       "A TXT import is already running. The file was not imported again, preventing duplicate checks."},
      {"runtime.import.recovered",
       "{count} TXT import was prepared for a safe retry after a previous YouTube access check."},
      {"runtime.import.youtube_check",
       "YouTube currently requires an access check. The current batch is preserved and will be checked again later; "
       "you can optionally select an existing browser login in Settings."},
      {"app_update.check_failed", "Could not check for an application update: {error}"},
      {"app_update.available", "Ferrowin {version} is available."},
      {"app_update.skipped", "Version {version} will be skipped."},
      {"app_update.downloading", "Downloading and verifying version {version} …"},
      {"app_update.download_failed", "Could not download the update: {error}"},
      {"app_update.ready",
       "Version {version} was downloaded completely and verified with SHA-256.\n\nInstall it now? The downloader will "
       "close and restart afterwards."},
      {"app_update.start_failed", "Could not start the update: {error}"},
      {"import.access_resume_manual",
       "Manual confirmation required - batch {batch}/{total} - {queued} ready, {quarantined} quarantined{extra}"},
      {"add_to_queue", "New download"},
      {"subtitle", "Your media, your queue — simple and local."},
  };
  for (const auto& [key, english] : cases) {
    // No values are passed, so the fields must come back unfilled, exactly as the catalogue holds
    // them.
    EXPECT_EQ(translate(key, "en").toStdString(), std::string(english)) << key;
  }
}

// The preference is trimmed and its case ignored, as "FR " and " En" show. A key missing from the
// chosen language is answered in German, and a key that no table knows comes back as itself.
TEST(Catalogue, LanguagesKeepPartialTranslationsAndFallBackToGerman) {
  struct Case {
    const char* key;
    const char* preference;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"import.jobs", "FR ", "TXT-Importe ({count})"},  // French lacks it: German, not English
      {"add_to_queue", "fr", "Ajouter à la file"},      // the late override is German and English only
      {"add_to_queue", "de", "Neuer Download"},
      {"add_to_queue", " En", "New download"},
      {"runtime.queue.completed", "fr", "File terminée."},
      {"queue.status.pending", "de", "Bereit"},
      {"queue.status.running", "de", "Läuft"},
      {"queue.status.retry_wait", "de", "Wartet"},
      {"queue.status.paused", "de", "Pausiert"},
      {"queue.status.completed", "de", "Fertig"},
      {"queue.status.needs_attention", "de", "Quarantäne"},
      {"queue.status.failed", "de", "Quarantäne (5×)"},
      {"app_update.title", "ja", "Ferrowin-Update"},
      {"no.such.key", "en", "no.such.key"},
      {"no.such.key", "ru", "no.such.key"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(translate(c.key, c.preference).toStdString(), std::string(c.expected)) << c.key << " in " << c.preference;
  }
  // Each partial language really has its own texts where it should.
  for (const QString language : {"fr", "es", "ja", "ru"}) {
    // A missing text would come back in German, so a difference from German proves that the
    // language has its own. The next line does the same against English.
    EXPECT_NE(translate("runtime.queue.completed", language), translate("runtime.queue.completed", "de"));
    EXPECT_NE(translate("live.status.recording", language), translate("live.status.recording", "en"));
  }
}

// A known preference wins whatever the locale says. With "system", an empty preference or an
// unknown one such as "pt", the language part of the locale decides.
TEST(Catalogue, ResolvesThePreferenceOrTheSystemLanguage) {
  struct Case {
    const char* preference;
    const char* locale;
    const char* expected;
  };
  // The part before "_" or "-" is used without regard to case, so "EN_gb" gives "en" and "es-ES"
  // gives "es". Locales without a catalogue language, such as "nl_NL", "C" or an empty one, end at
  // German.
  const std::vector<Case> cases = {
      {"FR ", "en_US", "fr"},    {" ja", "de_DE", "ja"},    {"RU", "C", "ru"},         {"system", "en_US", "en"},
      {"system", "nl_NL", "de"}, {"system", "es-ES", "es"}, {"system", "C", "de"},     {"system", "", "de"},
      {"", "fr_CA", "fr"},       {"pt", "ru_RU", "ru"},     {"system", "EN_gb", "en"}, {"system", "ja", "ja"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolved_language(c.preference, c.locale).toStdString(), std::string(c.expected))
        << c.preference << " / " << c.locale;
  }
}

TEST(Catalogue, LanguageChoicesInOrder) {
  QStringList shown;
  // Code and label are joined into one text, so a single list comparison covers both values and
  // their order.
  for (const LanguageOption& option : LANGUAGES) shown << option.code + "=" + option.label;
  EXPECT_EQ(shown, QStringList({"system=Windows-Sprache", "de=Deutsch", "en=English", "fr=Français", "es=Español",
                                "ja=日本語", "ru=Русский"}));
}

// Rounding works on the stored binary value, and exact ties go to the even digit. 12.25 is a true
// tie and gives 12.2, while 2.5 becomes 2 and 3.5 becomes 4.
TEST(Placeholders, FillsNamedFieldsAndRoundsHalvesToEven) {
  struct Case {
    const char* text;
    QVariantMap values;
    const char* expected;
  };
  // 0.05 has no exact binary form and is stored slightly above the tie, so it rounds up to 0.1. An
  // integer is formatted like any other number: 100 becomes "100.0".
  const std::vector<Case> cases = {
      {"{count} entries", {{"count", 3}}, "3 entries"},
      {"{completed}/{total} · {percent:.1f}%", {{"completed", 1}, {"total", 8}, {"percent", 12.25}}, "1/8 · 12.2%"},
      {"{percent:.1f}", {{"percent", 12.35}}, "12.3"},  // 12.35 is just below the tie in binary
      {"{percent:.1f}", {{"percent", 0.05}}, "0.1"},
      {"{percent:.1f}", {{"percent", 100}}, "100.0"},
      {"{percent:.0f}% free", {{"percent", 2.5}}, "2% free"},
      {"{percent:.0f}% free", {{"percent", 3.5}}, "4% free"},
      {"{percent:.0f}% free", {{"percent", 0.5}}, "0% free"},
      {"{percent:.0f}% free", {{"percent", 99.51}}, "100% free"},
      {"{percent:.1f}", {{"percent", "7.25"}}, "7.2"},         // numeric text is formatted as a number
      {"{value}", {{"value", "a {value} b"}}, "a {value} b"},  // values are not scanned again
      {"{a}-{b}", {{"a", "x"}}, "x-{b}"},                      // a missing value leaves the field visible
      {"{path}\n{free} free of {total}",
       {{"path", "/d"}, {"free", "1.0 GB"}, {"total", "2.0 GB"}},
       "/d\n1.0 GB free of 2.0 GB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_placeholders(QString::fromUtf8(c.text), c.values).toStdString(), std::string(c.expected))
        << c.text;
  }
  // Goes through the catalogue and the formatter together: 42.5 is a tie and rounds to the even
  // 42.
  EXPECT_EQ(translate("disk.free", "en", {{"free", "12.0 GB"}, {"percent", 42.5}}),
            QString("Free space: 12.0 GB (42% free)"));
  // 66.65 is stored just above the tie, so it becomes 66.7 and not the even 66.6.
  EXPECT_EQ(translate("overview.summary", "de", {{"completed", 2}, {"total", 3}, {"percent", 66.65}}),
            QString("2/3 fertig · 66.7%"));
}

// The first argument of every translate(...) call in the sources below src/,
// up to its top-level comma or closing parenthesis, with string literals kept
// intact. Member calls (painter.translate) and Qt's own translate functions
// are not catalogue lookups.
QStringList first_arguments_of_translate_calls(const QString& source) {
  // The first lookbehind refuses a name character, "." or ">" before the word, which drops
  // "painter.translate(", "p->translate(" and "retranslate(". The other two drop Qt's functions. A
  // call qualified with another namespace still matches.
  static const QRegularExpression call(
      QStringLiteral(R"re((?<![A-Za-z0-9_.>])(?<!Application::)(?<!QObject::)translate\s*\()re"));
  QStringList arguments;
  auto calls = call.globalMatch(source);
  while (calls.hasNext()) {
    // Just past the opening parenthesis, so depth 0 means directly inside the call.
    qsizetype i = calls.next().capturedEnd();
    int depth = 0;
    QString argument;
    for (; i < source.size(); ++i) {
      const QChar ch = source[i];
      // Literals are copied before brackets and commas are looked at, so a "," or ")" inside a
      // text cannot end the argument.
      if (ch == u'"') {  // copy a string literal whole, escapes included
        argument += ch;
        for (++i; i < source.size() && source[i] != u'"'; ++i) {
          // Takes the backslash and moves on, so the line below copies the escaped character.
          // Without this an escaped quote would be read as the end of the literal.
          if (source[i] == u'\\' && i + 1 < source.size()) argument += source[i++];
          argument += source[i];
        }
        argument += u'"';
        // The index is on the closing quote here, and the loop's own step moves past it.
        continue;
      }
      if (ch == u'(' || ch == u'[' || ch == u'{') ++depth;
      if (ch == u')' || ch == u']' || ch == u'}') {
        // A closing bracket at depth 0 is the call's own. For translate(QStringLiteral("a"), lang)
        // the inner pair raises the depth to 1 and lowers it again, and the comma after it ends
        // the argument.
        if (depth == 0) break;
        --depth;
      }
      // Commas at a greater depth belong to nested calls or lists and are copied.
      if (ch == u',' && depth == 0) break;
      argument += ch;
    }
    // Stored even if it contains no literal, for example when a variable is passed; the caller
    // then finds nothing in it.
    arguments << argument;
  }
  return arguments;
}

// The two sets are checked differently: a complete key must exist as written, while for a composed
// one only its fixed beginning is known.
struct UsedKeys {
  QSet<QString> keys;
  QSet<QString> prefixes;  // "queue.status." + code: some key must start with it
};

UsedKeys keys_used_in_sources() {
  // A literal followed by "+" (after an optional closing parenthesis of
  // QStringLiteral) is the start of a composed key.
  static const QRegularExpression literal(QStringLiteral(R"re("([^"\\]*)"\s*(\)?\s*\+)?)re"));
  UsedKeys used;
  // Walks all folders below src/, headers included, because inline code can look up texts too.
  QDirIterator files(test::source_dir() + QStringLiteral("/src"), {"*.cpp", "*.h"}, QDir::Files,
                     QDirIterator::Subdirectories);
  while (files.hasNext()) {
    QFile file(files.next());
    if (!file.open(QIODevice::ReadOnly)) continue;
    for (const QString& argument : first_arguments_of_translate_calls(QString::fromUtf8(file.readAll()))) {
      auto literals = literal.globalMatch(argument);
      // One argument can hold several literals. A choice such as flag ? "a" : "b" adds both keys.
      while (literals.hasNext()) {
        const auto match = literals.next();
        // An empty literal names no key, and as a prefix it would match any key and check nothing.
        if (match.captured(1).isEmpty()) continue;
        (match.captured(2).isEmpty() ? used.keys : used.prefixes).insert(match.captured(1));
      }
    }
  }
  return used;
}

// A misspelled or removed key would otherwise show up only at run time, as the key's own name in
// place of a text.
TEST(Catalogue, EveryKeyUsedByTheCodeExistsInGermanAndEnglish) {
  const UsedKeys used = keys_used_in_sources();
  // The runtime translation itself looks keys up, so a scan that finds
  // nothing is broken rather than clean.
  ASSERT_TRUE(used.keys.contains("runtime.retry.marked"));
  // These two languages are expected to be complete; the partial ones may lack keys because the
  // lookup falls back to German.
  for (const QString language : {"de", "en"}) {
    const auto& table = catalogue_table(language);
    for (const QString& key : used.keys) {
      EXPECT_TRUE(table.contains(key)) << language.toStdString() << " lacks " << key.toStdString();
    }
    // One key with the prefix is enough: "queue.status." is satisfied by "queue.status.pending"
    // alone. This does not prove that each code appended at run time has a text.
    for (const QString& prefix : used.prefixes) {
      const bool found =
          std::any_of(table.keyBegin(), table.keyEnd(), [&](const QString& k) { return k.startsWith(prefix); });
      EXPECT_TRUE(found) << language.toStdString() << " has no key starting with " << prefix.toStdString();
    }
  }
}

}  // namespace
}  // namespace velmora
