#include "planning/importer.h"

#include <QFile>
#include <QStringDecoder>
#include <algorithm>
#include <utility>

#include "base/text.h"
#include "base/url_split.h"

namespace velmora {
namespace {

// White space as line tidying sees it: Unicode white space plus the ASCII
// separator controls. Other control characters (NUL, ESC, DEL...) count as
// white space too: they cannot travel inside a command-line argument or a
// stored title, so a line never keeps them.
bool is_blank_char(QChar c) {
  const char16_t u = c.unicode();
  if (c.isSpace()) return true;
  if (u < 0x20 || u == 0x7f) return true;
  if (u >= 0x80 && u < 0xa0) return true;
  return false;
}

QString trim_blanks(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && is_blank_char(text.at(begin))) ++begin;
  while (end > begin && is_blank_char(text.at(end - 1))) --end;
  return text.mid(begin, end - begin);
}

bool has_blank_char(const QString& text) {
  return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return is_blank_char(c); });
}

const QStringList& schemeless_prefixes() {
  static const QStringList prefixes = {
      QStringLiteral("www."),      YOUTUBE_DOMAIN + u'/',       YOUTUBE_MOBILE_DOMAIN + u'/',
      YOUTUBE_MUSIC_DOMAIN + u'/', YOUTUBE_SHORT_DOMAIN + u'/',
  };
  return prefixes;
}

QString with_scheme(const QString& trimmed) {
  const QString folded = case_fold(trimmed);
  for (const QString& prefix : schemeless_prefixes()) {
    if (folded.startsWith(prefix)) return QStringLiteral("https://") + trimmed;
  }
  return trimmed;
}

using QueryPairs = std::vector<std::pair<QString, QString>>;

bool is_tracking_parameter(const QString& name) {
  static const QStringList tracking = {QStringLiteral("fbclid"), QStringLiteral("gclid"), QStringLiteral("mc_eid"),
                                       QStringLiteral("si"), QStringLiteral("mc_cid")};
  const QString folded = case_fold(name);
  return tracking.contains(folded) || folded.startsWith(QStringLiteral("utm_"));
}

// Orders by code point, not by UTF-16 unit, so characters beyond the basic
// plane sort after U+E000..U+FFFF as they should.
int compare_code_points(const QString& a, const QString& b) {
  const std::u32string left = a.toStdU32String();
  const std::u32string right = b.toStdU32String();
  return left.compare(right);
}

QString clean_query(const QString& query) {
  QueryPairs pairs = parse_query_pairs(query);
  std::erase_if(pairs, [](const auto& pair) { return is_tracking_parameter(pair.first); });
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    const int by_name = compare_code_points(a.first, b.first);
    if (by_name != 0) return by_name < 0;
    return compare_code_points(a.second, b.second) < 0;
  });
  QStringList encoded;
  encoded.reserve(static_cast<qsizetype>(pairs.size()));
  for (const auto& [name, value] : pairs) encoded << form_encode(name) + u'=' + form_encode(value);
  return encoded.join(u'&');
}

QString tidy_path(const QString& path) {
  QString out;
  out.reserve(path.size());
  for (const QChar c : path) {
    if (c == u'/' && out.endsWith(u'/')) continue;
    out.append(c);
  }
  if (out.isEmpty()) return QStringLiteral("/");
  if (out != QStringLiteral("/") && out.endsWith(u'/')) out.chop(1);
  return out;
}

}  // namespace

bool is_video_id(const QString& candidate) {
  if (candidate.size() < 6) return false;
  return std::all_of(candidate.cbegin(), candidate.cend(), [](QChar c) {
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
  });
}

namespace {

std::optional<QString> youtube_video_id(const UrlParts& parts) {
  QString host = case_fold(parts.authority);
  if (host.startsWith(QStringLiteral("www."))) host = host.mid(4);
  const QStringList segments = parts.path.split(u'/', Qt::SkipEmptyParts);
  std::optional<QString> candidate;
  if (host == YOUTUBE_SHORT_DOMAIN) {
    if (!segments.isEmpty()) candidate = segments.first();
  } else if (host.endsWith(YOUTUBE_DOMAIN)) {
    if (parts.path == QStringLiteral("/watch")) {
      for (const auto& [name, value] : parse_query_pairs(parts.query)) {
        if (name == QStringLiteral("v") && !value.isEmpty()) candidate = value;
      }
    } else if (segments.size() >= 2 &&
               (segments[0] == QStringLiteral("embed") || segments[0] == QStringLiteral("shorts") ||
                segments[0] == QStringLiteral("live"))) {
      candidate = segments[1];
    }
  }
  if (candidate && is_video_id(*candidate)) return candidate;
  return std::nullopt;
}

// Splits at LF, CR LF and CR, as a text file's lines are read.
QStringList split_file_lines(const QString& text) {
  QStringList lines;
  qsizetype start = 0;
  const qsizetype size = text.size();
  for (qsizetype i = 0; i < size; ++i) {
    const QChar c = text.at(i);
    if (c == u'\n' || c == u'\r') {
      lines << text.mid(start, i - start);
      if (c == u'\r' && i + 1 < size && text.at(i + 1) == u'\n') ++i;
      start = i + 1;
    }
  }
  if (start < size) lines << text.mid(start);
  return lines;
}

QStringList split_unicode_lines(const QString& text) {
  QStringList lines;
  qsizetype start = 0;
  const qsizetype size = text.size();
  for (qsizetype i = 0; i < size; ++i) {
    const QChar c = text.at(i);
    if (is_line_break(c)) {
      lines << text.mid(start, i - start);
      if (c == u'\r' && i + 1 < size && text.at(i + 1) == u'\n') ++i;
      start = i + 1;
    }
  }
  if (start < size) lines << text.mid(start);
  return lines;
}

}  // namespace

QString source_kind_text(SourceKind kind) {
  return kind == SourceKind::Url ? QStringLiteral("url") : QStringLiteral("search");
}

std::optional<SourceKind> source_kind_from_text(const QString& text) {
  if (text == QStringLiteral("url")) return SourceKind::Url;
  if (text == QStringLiteral("search")) return SourceKind::Search;
  return std::nullopt;
}

bool is_url(const QString& value) {
  const QString trimmed = trim_blanks(value);
  // Any white space or control character inside means typed words, not a link
  // (and keeps such characters out of what reaches the engine as a link).
  if (trimmed.isEmpty() || has_blank_char(trimmed)) return false;
  const UrlParts parts = split_url(with_scheme(trimmed));
  if (!parts.valid) return false;
  return (parts.scheme == QStringLiteral("http") || parts.scheme == QStringLiteral("https")) &&
         !parts.authority.isEmpty();
}

QString canonicalize_url(const QString& value) {
  UrlParts parts = split_url(with_scheme(trim_blanks(value)));
  QString authority = parts.authority.toLower();
  // Every leading "www." goes, but never the whole host: the stored link must
  // give itself again when it is read back, so no "www." may be left in front
  // ("www.www.x" would turn into "x" one read later) and "www." alone stays a
  // host rather than becoming the link without one, "https:///".
  while (authority.startsWith(QStringLiteral("www.")) && authority.size() > 4) authority = authority.mid(4);
  QString out = parts.scheme.toLower() + QStringLiteral("://") + authority + tidy_path(parts.path);
  const QString query = clean_query(parts.query);
  if (!query.isEmpty()) out += u'?' + query;
  return out;
}

QString normalized_url_key(const QString& canonical_url) {
  const UrlParts parts = split_url(canonical_url);
  if (const auto id = youtube_video_id(parts)) return QStringLiteral("youtube:") + *id;
  QString key =
      QStringLiteral("//") + parts.authority.toLower() + (parts.path.isEmpty() ? QStringLiteral("/") : parts.path);
  if (!parts.query.isEmpty()) key += u'?' + parts.query;
  return key;
}

QString normalize_search_query(const QString& value) {
  QString out;
  out.reserve(value.size());
  bool pending_blank = false;
  for (const QChar c : value) {
    if (is_blank_char(c)) {
      pending_blank = !out.isEmpty();
      continue;
    }
    if (pending_blank) out.append(u' ');
    pending_blank = false;
    out.append(c);
  }
  return out;
}

std::optional<ImportEntry> parse_import_line(const QString& line, int line_number) {
  QString text = trim_blanks(without_lone_surrogates(line));
  // Byte order marks, and blanks that only stood behind them, in any mix: the
  // stored value must never begin with either, or reading it back would give
  // another entry (an invisible mark in front of a search hides a duplicate).
  qsizetype start = 0;
  while (start < text.size() && (text.at(start) == QChar(0xfeff) || is_blank_char(text.at(start)))) ++start;
  if (start > 0) text = text.mid(start);
  if (text.isEmpty() || text.startsWith(u'#') || text.startsWith(u';') || text.startsWith(QStringLiteral("//"))) {
    return std::nullopt;
  }
  if (is_url(text)) {
    const QString canonical = canonicalize_url(text);
    return ImportEntry{line_number, SourceKind::Url, canonical, QStringLiteral("url:") + normalized_url_key(canonical)};
  }
  const QString search = normalize_search_query(text);
  if (search.isEmpty()) return std::nullopt;
  return ImportEntry{line_number, SourceKind::Search, search, QStringLiteral("search:") + case_fold(search)};
}

void iter_import_entries(const QStringList& lines, const std::function<void(const ImportEntry&)>& sink) {
  int number = 0;
  for (const QString& line : lines) {
    ++number;
    if (auto entry = parse_import_line(line, number)) sink(*entry);
  }
}

std::vector<ImportEntry> iter_import_entries(const QStringList& lines) {
  std::vector<ImportEntry> entries;
  iter_import_entries(lines, [&entries](const ImportEntry& entry) { entries.push_back(entry); });
  return entries;
}

std::vector<ImportEntry> parse_text(const QString& text) {
  return iter_import_entries(split_unicode_lines(text));
}

std::vector<ImportEntry> parse_txt_file(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw FileError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
  }
  if (file.size() > MAX_TXT_FILE_BYTES) {
    throw FileError(QStringLiteral("Die Datei %1 ist mit %2 MiB zu groß für einen TXT-Import (höchstens %3 MiB).")
                        .arg(path)
                        .arg(file.size() / (1024 * 1024))
                        .arg(MAX_TXT_FILE_BYTES / (1024 * 1024)));
  }
  // Read at most one byte past the limit: a file that grows while it is read
  // is still refused instead of being read whole.
  QByteArray bytes = file.read(MAX_TXT_FILE_BYTES + 1);
  if (bytes.size() > MAX_TXT_FILE_BYTES) {
    throw FileError(QStringLiteral("Die Datei %1 ist zu groß für einen TXT-Import (höchstens %2 MiB).")
                        .arg(path)
                        .arg(MAX_TXT_FILE_BYTES / (1024 * 1024)));
  }
  if (file.error() != QFileDevice::NoError) {
    throw FileError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
  }
  return parse_txt_bytes(std::move(bytes), path);
}

std::vector<ImportEntry> parse_txt_bytes(QByteArray bytes, const QString& name) {
  if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(bytes);
  if (decoder.hasError()) {
    throw TextDecodeError(QStringLiteral("%1 is not valid UTF-8 text").arg(name));
  }
  return iter_import_entries(split_file_lines(text));
}

bool is_youtube_source(SourceKind kind, const QString& value) {
  if (kind == SourceKind::Search) return true;
  const QString lower = value.toLower();
  // The domain's first label and a dot takes in every YouTube host spelling.
  static const QString youtube_label = YOUTUBE_DOMAIN.section(u'.', 0, 0) + u'.';
  return lower.contains(youtube_label) || lower.contains(YOUTUBE_SHORT_DOMAIN);
}

}  // namespace velmora
