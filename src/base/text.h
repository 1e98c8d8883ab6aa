#pragma once

#include <QString>

namespace velmora {

// Full Unicode case folding ("ß" becomes "ss", "ﬁ" becomes "fi").
QString case_fold(const QString& text);

// Compatibility decomposition (NFKD).
QString nfkd(const QString& text);

// NFKD, then every character with a non-zero canonical combining class removed
// ("é" becomes "e").
QString strip_combining_marks(const QString& text);

// Number of Unicode code points (a surrogate pair counts once).
qsizetype code_point_count(const QString& text);

// Whether the character breaks a line in any Unicode sense (LF, VT, FF, CR,
// the file/group/record separators, NEL, LS, PS).
bool is_line_break(QChar c);

// Replaces unpaired surrogates with U+FFFD, so the text encodes to valid UTF-8.
QString without_lone_surrogates(const QString& text);

// The longest line a log, status or diagnostics entry shows: a link or an
// error fits whole, a megabyte of input read from a file does not.
inline constexpr qsizetype MAX_SHOWN_LINE = 2000;

// `text` cut to at most `limit` characters, ending in an ellipsis when cut;
// never between the two halves of a surrogate pair.
QString clipped_line(const QString& text, qsizetype limit = MAX_SHOWN_LINE);

}  // namespace velmora
