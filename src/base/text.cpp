/*
 * Unicode helpers on top of Qt strings, using ICU for case folding, decomposition and combining
 * classes. QString and ICU both hold UTF-16, so the code units pass between them unconverted.
 * case_fold and nfkd replace lone surrogates before calling ICU and fall back to Qt's own routines
 * when ICU reports an error; strip_combining_marks builds on nfkd.
 */
#include "base/text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <vector>

namespace velmora {
namespace {

icu::UnicodeString to_icu(const QString& text) {
  return icu::UnicodeString(reinterpret_cast<const UChar*>(text.utf16()), static_cast<int32_t>(text.size()));
}

QString from_icu(const icu::UnicodeString& text) {
  return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

}  // namespace

QString case_fold(const QString& text) {
  if (text.isEmpty()) return text;
  const QString clean = without_lone_surrogates(text);
  UErrorCode status = U_ZERO_ERROR;
  // Folding can grow a text (ß → ss); ask for the size first.
  const int32_t needed = u_strFoldCase(nullptr, 0, reinterpret_cast<const UChar*>(clean.utf16()),
                                       static_cast<int32_t>(clean.size()), U_FOLD_CASE_DEFAULT, &status);
  std::vector<UChar> out(static_cast<size_t>(needed) + 1);
  // The sizing call leaves a buffer overflow error in `status`, and ICU functions return at once
  // when handed a failure, so it must be reset.
  status = U_ZERO_ERROR;
  const int32_t written =
      u_strFoldCase(out.data(), static_cast<int32_t>(out.size()), reinterpret_cast<const UChar*>(clean.utf16()),
                    static_cast<int32_t>(clean.size()), U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) return clean.toCaseFolded();
  return QString(reinterpret_cast<const QChar*>(out.data()), written);
}

QString nfkd(const QString& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) return text.normalized(QString::NormalizationForm_KD);
  const icu::UnicodeString result = normalizer->normalize(to_icu(without_lone_surrogates(text)), status);
  if (U_FAILURE(status)) return text.normalized(QString::NormalizationForm_KD);
  return from_icu(result);
}

QString strip_combining_marks(const QString& text) {
  const QString decomposed = nfkd(text);
  QString out;
  out.reserve(decomposed.size());
  for (qsizetype i = 0; i < decomposed.size(); ++i) {
    char32_t cp = decomposed.at(i).unicode();
    qsizetype width = 1;
    // Marks beyond U+FFFF, such as U+1D165, take two units, and their class can only be looked up
    // from the joined code point.
    if (QChar::isHighSurrogate(cp) && i + 1 < decomposed.size() && decomposed.at(i + 1).isLowSurrogate()) {
      cp = QChar::surrogateToUcs4(decomposed.at(i), decomposed.at(i + 1));
      width = 2;
    }
    // "é" arrives as "e" (class 0, kept) and U+0301 (class 230, dropped). Marks of class 0 stay.
    if (u_getCombiningClass(static_cast<UChar32>(cp)) == 0) out.append(decomposed.mid(i, width));
    i += width - 1;
  }
  return out;
}

// One UTF-16 unit is enough, since none of these characters lies beyond U+FFFF. CR and LF each
// count, so a CRLF is two breaks.
bool is_line_break(QChar c) {
  switch (c.unicode()) {
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x1c:
    case 0x1d:
    case 0x1e:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

qsizetype code_point_count(const QString& text) {
  qsizetype count = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ++i;
    ++count;
  }
  return count;
}

QString without_lone_surrogates(const QString& text) {
  QString out = text;
  for (qsizetype i = 0; i < out.size(); ++i) {
    const QChar c = out.at(i);
    if (c.isHighSurrogate() && i + 1 < out.size() && out.at(i + 1).isLowSurrogate()) {
      // Steps over the low half, which would otherwise be taken for a lone surrogate on the next
      // round.
      ++i;
    } else if (c.isSurrogate()) {
      out[i] = QChar(QChar::ReplacementCharacter);
    }
  }
  return out;
}

QString clipped_line(const QString& text, qsizetype limit) {
  if (text.size() <= limit) return text;
  // One unit is reserved for the ellipsis. With limit 5 and "abc😀z" (6 units) keep starts at 4,
  // but unit 3 is the emoji's first half, so it drops to 3 and the result is "abc…".
  qsizetype keep = std::max<qsizetype>(limit - 1, 0);
  if (keep > 0 && text.at(keep - 1).isHighSurrogate()) --keep;
  return text.left(keep) + QChar(0x2026);
}

}  // namespace velmora
