// Older versions read their own UTF-8 log lines back as Windows-1252, so "über"
// came back as "Ã¼ber" and a dash as "â€“". Undoing that means encoding the
// text as Windows-1252 again and decoding the bytes as UTF-8, both strictly:
// any character that Windows-1252 lacks (Japanese, Cyrillic, U+FFFD, ...) or
// any byte sequence that is not valid UTF-8 leaves the text as it is. Qt has
// no Windows-1252 codec without ICU converters, hence the table below.

#include <array>
#include <optional>

#include "ui/i18n/i18n.h"

namespace velmora {
namespace {

// Bytes 0x80 to 0x9F of Windows-1252; 0 marks the five unassigned bytes.
constexpr std::array<char16_t, 32> HIGH_CONTROLS = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

std::optional<char> windows1252_byte(char16_t unit) {
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) return static_cast<char>(unit);
  for (std::size_t i = 0; i < HIGH_CONTROLS.size(); ++i) {
    if (HIGH_CONTROLS[i] != 0 && HIGH_CONTROLS[i] == unit) return static_cast<char>(0x80 + i);
  }
  return std::nullopt;  // includes U+0080..U+009F themselves and every surrogate
}

std::optional<QByteArray> encode_windows1252(const QString& text) {
  QByteArray bytes;
  bytes.reserve(text.size());
  for (const QChar ch : text) {
    const auto byte = windows1252_byte(ch.unicode());
    if (!byte) return std::nullopt;
    bytes.append(*byte);
  }
  return bytes;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF and
// no cut-off sequence at the end.
std::optional<QString> decode_utf8_strict(const QByteArray& bytes) {
  QString text;
  text.reserve(bytes.size());
  const auto size = bytes.size();
  qsizetype i = 0;
  while (i < size) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    char32_t code = 0;
    int continuation = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      code = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      code = lead & 0x1F;
      continuation = 1;
      minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      code = lead & 0x0F;
      continuation = 2;
      minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      code = lead & 0x07;
      continuation = 3;
      minimum = 0x10000;
    } else {
      return std::nullopt;
    }
    if (i + continuation >= size) return std::nullopt;
    for (int k = 1; k <= continuation; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    if (code >= 0x10000) {
      text.append(QChar(QChar::highSurrogate(code)));
      text.append(QChar(QChar::lowSurrogate(code)));
    } else {
      text.append(QChar(static_cast<char16_t>(code)));
    }
    i += 1 + continuation;
  }
  return text;
}

// How many characters of a text look like the remains of a wrong decoding.
int suspicion_score(const QString& text) {
  int score = 0;
  for (const QChar ch : text) {
    const char16_t unit = ch.unicode();
    if (unit == 0x00C2 || unit == 0x00C3 || unit == 0x00E2 || unit == 0xFFFD) ++score;
  }
  return score;
}

}  // namespace

QString repair_encoding(const QString& text) {
  QString current = text;
  int score = suspicion_score(current);
  for (int round = 0; round < 2 && score > 0; ++round) {
    const auto bytes = encode_windows1252(current);
    if (!bytes) break;
    const auto decoded = decode_utf8_strict(*bytes);
    if (!decoded) break;
    const int decoded_score = suspicion_score(*decoded);
    if (decoded_score >= score) break;
    current = *decoded;
    score = decoded_score;
  }
  return current;
}

}  // namespace velmora
