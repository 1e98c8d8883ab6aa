#pragma once

// The generic URL split shared by link normalisation and the live platform
// rules: scheme ":" "//" authority path "?" query "#" fragment, without any
// percent decoding of the path, so canonical forms keep what the user wrote.

#include <QString>
#include <optional>
#include <utility>
#include <vector>

namespace velmora {

struct UrlParts {
  QString scheme;  // lower-cased; empty when the text has none
  QString authority;
  QString path;
  QString query;
  QString fragment;
  // False for an authority with unbalanced IPv6 brackets.
  bool valid = true;
};

UrlParts split_url(const QString& url);

// The authority taken apart: user name and password (absent without "@"),
// the lower-cased host, and the port (absent when not written).
struct UrlAuthority {
  std::optional<QString> username;
  std::optional<QString> password;
  QString hostname;
  std::optional<QString> port_text;
};

UrlAuthority split_authority(const QString& authority);

// "+" is a blank and "%XX" a byte; the bytes are read as UTF-8 with U+FFFD for
// invalid sequences.
QString form_decode(const QString& text);
// UTF-8 bytes; letters, digits and "_.-~" stay, a blank becomes "+", every
// other byte "%XX" with upper-case digits.
QString form_encode(const QString& text);

// Splits a query at "&" only; empty pieces are dropped, a piece without "="
// has an empty value, names and values are form-decoded.
std::vector<std::pair<QString, QString>> parse_query_pairs(const QString& query);

}  // namespace velmora
