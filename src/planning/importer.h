#pragma once

// Turning one typed line or one line of a TXT import file into an ImportEntry:
// a link or a search text, its tidy value and the identity key by which the
// queue recognises two spellings of one source.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

#include "base/errors.h"
#include "base/site_domains.h"

namespace velmora {

// "url" or "search"; the same texts are stored in the queue database.
enum class SourceKind { Url, Search };

QString source_kind_text(SourceKind kind);
// Gives nothing for any text but "url" and "search".
std::optional<SourceKind> source_kind_from_text(const QString& text);

struct ImportEntry {
  int line_number = 1;
  SourceKind kind = SourceKind::Search;
  // Canonical link or tidied search text: what is stored and handed to the engine.
  QString value;
  // Identity key for duplicate detection ("url:youtube:<id>", "url://host/path?query",
  // "search:<folded text>"); never shown.
  QString normalized_key;

  bool operator==(const ImportEntry&) const = default;
};

// Raised by parse_txt_file when the bytes are not valid UTF-8.
class TextDecodeError : public FileError {
 public:
  using FileError::FileError;
};

// One line: an entry, or nothing for a blank line or a whole-line comment
// ("#", ";" or "//" at the start of the trimmed line).
std::optional<ImportEntry> parse_import_line(const QString& line, int line_number = 1);

// The largest TXT file that is read: a list of links is a few megabytes at
// most, so anything bigger was picked by mistake and is refused unread.
inline constexpr qint64 MAX_TXT_FILE_BYTES = 64LL * 1024 * 1024;

// Reads a whole UTF-8 file (a leading byte order mark is skipped; LF, CR LF and
// CR end lines) and gives its entries in line order, numbered by physical line.
// Throws FileError when the file cannot be read or is larger than
// MAX_TXT_FILE_BYTES, and TextDecodeError when it is not valid UTF-8; nothing
// is partly returned.
std::vector<ImportEntry> parse_txt_file(const QString& path);

// The same for a file's bytes already in memory; `name` only appears in the
// decode error.
std::vector<ImportEntry> parse_txt_bytes(QByteArray bytes, const QString& name);

// Numbers the given lines from 1 and hands each usable entry to `sink` as it is
// parsed, so a long list never has to be held twice.
void iter_import_entries(const QStringList& lines, const std::function<void(const ImportEntry&)>& sink);
std::vector<ImportEntry> iter_import_entries(const QStringList& lines);

// A text held in memory, split at every Unicode line boundary.
std::vector<ImportEntry> parse_text(const QString& text);
inline std::vector<ImportEntry> parse_txt(const QString& text) {
  return parse_text(text);
}

// The single steps, usable on their own.
bool is_url(const QString& value);
QString canonicalize_url(const QString& value);
// Key of a canonical link, without the "url:" prefix ("youtube:<id>" or "//host/path?query").
QString normalized_url_key(const QString& canonical_url);
QString normalize_search_query(const QString& value);
// Whether a text has the shape of a video id: six or more of A-Z a-z 0-9 _ -.
bool is_video_id(const QString& candidate);

// Whether a stored queue value counts as YouTube for pacing: every search (they
// are YouTube searches) and every link naming the YouTube or short-link domain.
bool is_youtube_source(SourceKind kind, const QString& value);

}  // namespace velmora
