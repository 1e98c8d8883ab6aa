// Runtime messages shown in the window may hold site titles and text from
// older, wrongly decoded logs. Translation and encoding repair take any text;
// repair leaves plain ASCII alone and undoes one wrong Windows-1252 decoding
// of a clean text exactly.

#include <QStringList>
#include <QVariantMap>
#include <array>
#include <optional>

#include "base/text.h"
#include "check.h"
#include "ui/i18n/i18n.h"

namespace velmora::fuzz {
namespace {

// Windows-1252 for bytes 0x80 to 0x9F; 0 where the code page has no character.
constexpr std::array<char16_t, 32> CP1252_HIGH = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// The text an old version showed for `text` after reading its UTF-8 bytes as
// Windows-1252; nothing when a byte has no character there.
std::optional<QString> misread_as_cp1252(const QString& text) {
  QString out;
  for (const char byte : text.toUtf8()) {
    const auto value = static_cast<unsigned char>(byte);
    if (value >= 0x80 && value < 0xA0) {
      if (CP1252_HIGH[value - 0x80] == 0) return std::nullopt;
      out.append(QChar(CP1252_HIGH[value - 0x80]));
    } else {
      out.append(QChar(static_cast<char16_t>(value)));
    }
  }
  return out;
}

bool looks_misread(const QString& text) {
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if (u == 0x00C2 || u == 0x00C3 || u == 0x00E2 || u == 0xFFFD) return true;
  }
  return false;
}

bool is_ascii(const QString& text) {
  for (const QChar c : text) {
    if (c.unicode() >= 0x80) return false;
  }
  return true;
}

}  // namespace

void check_i18n(QByteArrayView data) {
  const QString text = QString::fromUtf8(data);
  // Raw code units as well, so lone surrogates reach both functions.
  const QString units(reinterpret_cast<const QChar*>(data.data()), data.size() / 2);
  for (const QString& input : {text, units}) {
    const QString repaired = repair_encoding(input);
    if (is_ascii(input)) FUZZ_REQUIRE(repaired == input);
    for (const QString& language : {QStringLiteral("de"), QStringLiteral("en"), QStringLiteral("ja")}) {
      const QString shown = translate_runtime(input, language);
      if (without_lone_surrogates(input) == input) FUZZ_REQUIRE(without_lone_surrogates(shown) == shown);
    }
    static_cast<void>(format_placeholders(input, QVariantMap{{QStringLiteral("value"), input}}));
  }
  if (!looks_misread(text)) {
    if (const auto misread = misread_as_cp1252(text); misread && looks_misread(*misread)) {
      FUZZ_REQUIRE(repair_encoding(*misread) == text);
    }
  }
}

}  // namespace velmora::fuzz
