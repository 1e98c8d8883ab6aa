// TXT import files and typed lines: whatever the bytes, parsing ends in
// entries or a decode error, and every entry is already in its normal form, so
// reading its value again gives the very same entry (value and identity key).

#include <QString>

#include "check.h"
#include "planning/importer.h"

namespace velmora::fuzz {
namespace {

void check_entry(const ImportEntry& entry) {
  FUZZ_REQUIRE(!entry.value.isEmpty());
  const QString prefix = entry.kind == SourceKind::Url ? QStringLiteral("url:") : QStringLiteral("search:");
  FUZZ_REQUIRE(entry.normalized_key.startsWith(prefix));
  const std::optional<ImportEntry> again = parse_import_line(entry.value, entry.line_number);
  FUZZ_REQUIRE(again.has_value());
  FUZZ_REQUIRE(*again == entry);
  if (entry.kind == SourceKind::Url) {
    FUZZ_REQUIRE(is_url(entry.value));
    FUZZ_REQUIRE(canonicalize_url(entry.value) == entry.value);
  }
  static_cast<void>(is_youtube_source(entry.kind, entry.value));
}

void check_entries(const std::vector<ImportEntry>& entries) {
  int previous = 0;
  for (const ImportEntry& entry : entries) {
    FUZZ_REQUIRE(entry.line_number > previous);
    previous = entry.line_number;
    check_entry(entry);
  }
}

}  // namespace

void check_txt_import(QByteArrayView data) {
  // The whole input as a file's bytes.
  try {
    check_entries(parse_txt_bytes(data.toByteArray(), QStringLiteral("fuzz.txt")));
  } catch (const TextDecodeError&) {
  }
  // The same bytes as text held in memory, split at every Unicode line break.
  check_entries(parse_text(QString::fromUtf8(data)));
  // As raw UTF-16 code units one typed line, so lone surrogates and every
  // control character reach the line parser too.
  const QString units(reinterpret_cast<const QChar*>(data.data()), data.size() / 2);
  if (const auto entry = parse_import_line(units)) check_entry(*entry);
  if (is_url(units)) {
    const QString canonical = canonicalize_url(units);
    FUZZ_REQUIRE(canonicalize_url(canonical) == canonical);
    FUZZ_REQUIRE(normalized_url_key(canonical) == normalized_url_key(canonicalize_url(canonical)));
  }
}

}  // namespace velmora::fuzz
