/*
 * Takes links apart by plain text search, without checking that they are well formed. split_url
 * cuts a link into scheme, authority, path, query and fragment; its authority can go on to
 * split_authority and its query to parse_query_pairs, which decodes names and values with
 * form_decode. split_url and split_authority leave percent escapes as they are. form_encode is the
 * counterpart for building a query.
 */
#include "base/url_split.h"

#include <QByteArray>
#include <QStringDecoder>
#include <QStringList>
#include <algorithm>

namespace velmora {
namespace {

bool is_scheme_char(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '+' || u == '-' || u == '.';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

UrlParts split_url(const QString& url) {
  UrlParts parts;
  QString rest = url;
  const qsizetype colon = rest.indexOf(u':');
  if (colon > 0) {
    const QString candidate = rest.left(colon);
    const char16_t first = candidate.at(0).unicode();
    const bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
    // The text before the first colon counts as a scheme only if it starts with an ASCII letter
    // and holds nothing but scheme characters. "/a:b" therefore stays a path, while
    // "localhost:8080" yields the scheme "localhost".
    if (letter && std::all_of(candidate.cbegin(), candidate.cend(), is_scheme_char)) {
      parts.scheme = candidate.toLower();
      rest = rest.mid(colon + 1);
    }
  }
  if (rest.startsWith(QStringLiteral("//"))) {
    qsizetype end = rest.size();
    for (const char16_t stop : {u'/', u'?', u'#'}) {
      // The search starts behind the two slashes, and the nearest stop wins: in "//host?x=/y" the
      // authority ends at the "?", not at the later slash.
      const qsizetype at = rest.indexOf(QChar(stop), 2);
      if (at >= 0) end = std::min(end, at);
    }
    parts.authority = rest.mid(2, end - 2);
    rest = rest.mid(end);
    // A bracket without its partner only marks the result as invalid; the remaining parts are
    // still filled in.
    if (parts.authority.contains(u'[') != parts.authority.contains(u']')) parts.valid = false;
  }
  // The fragment has to come off before the query, because a "?" behind the "#" belongs to the
  // fragment: "/p?a=1#x?y" gives the query "a=1" and the fragment "x?y".
  const qsizetype hash = rest.indexOf(u'#');
  if (hash >= 0) {
    parts.fragment = rest.mid(hash + 1);
    rest = rest.left(hash);
  }
  const qsizetype question = rest.indexOf(u'?');
  if (question >= 0) {
    parts.query = rest.mid(question + 1);
    rest = rest.left(question);
  }
  parts.path = rest;
  return parts;
}

UrlAuthority split_authority(const QString& authority) {
  UrlAuthority out;
  QString host_info = authority;
  // The last "@" separates the host and the first colon separates the password, so "u:p@q:r@h:80"
  // gives user "u", password "p@q:r", host "h" and port "80".
  const qsizetype at = authority.lastIndexOf(u'@');
  if (at >= 0) {
    const QString user_info = authority.left(at);
    host_info = authority.mid(at + 1);
    const qsizetype colon = user_info.indexOf(u':');
    if (colon >= 0) {
      out.username = user_info.left(colon);
      out.password = user_info.mid(colon + 1);
    } else {
      out.username = user_info;
    }
  }
  QString port;
  // Colons inside brackets are part of an IPv6 address: "[::1]:8080" gives the host "::1" and the
  // port "8080". Without a closing bracket everything after the opening one is taken as the host.
  const qsizetype open = host_info.indexOf(u'[');
  if (open >= 0) {
    const QString bracketed = host_info.mid(open + 1);
    const qsizetype close = bracketed.indexOf(u']');
    out.hostname = close >= 0 ? bracketed.left(close) : bracketed;
    const QString after = close >= 0 ? bracketed.mid(close + 1) : QString();
    const qsizetype colon = after.indexOf(u':');
    if (colon >= 0) port = after.mid(colon + 1);
  } else {
    const qsizetype colon = host_info.indexOf(u':');
    out.hostname = colon >= 0 ? host_info.left(colon) : host_info;
    if (colon >= 0) port = host_info.mid(colon + 1);
  }
  out.hostname = out.hostname.toLower();
  // The port stays text and is not checked for digits; a bare "host:" leaves port_text untouched.
  if (!port.isEmpty()) out.port_text = port;
  return out;
}

QString form_decode(const QString& text) {
  const QByteArray in = text.toUtf8();
  QByteArray out;
  out.reserve(in.size());
  for (qsizetype i = 0; i < in.size(); ++i) {
    const char c = in.at(i);
    if (c == '+') {
      // An incomplete or non-hex escape is kept literally, so "100%" stays "100%". Decoding works
      // on bytes because one character may span several escapes: "%C3%A9" is a single "é".
      out.append(' ');
    } else if (c == '%' && i + 2 < in.size() && hex_value(in.at(i + 1)) >= 0 && hex_value(in.at(i + 2)) >= 0) {
      out.append(static_cast<char>(hex_value(in.at(i + 1)) * 16 + hex_value(in.at(i + 2))));
      i += 2;
    } else {
      out.append(c);
    }
  }
  // Not QString::fromUtf8: it drops a byte order mark at the start, so a value
  // beginning with "%EF%BB%BF" would lose it and come out different each time
  // a link is tidied again.
  QStringDecoder decoder(QStringDecoder::Utf8,
                         QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
  return decoder.decode(out);
}

QString form_encode(const QString& text) {
  static const char digits[] = "0123456789ABCDEF";
  const QByteArray in = text.toUtf8();
  QString out;
  out.reserve(in.size());
  for (const char ch : in) {
    // Where char is signed, bytes from 0x80 up are negative, and the shift below would give a
    // negative index into `digits`. For "é" the byte 0xC3 gives 12 and 3, hence "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out.append(QChar(c));
    } else if (c == ' ') {
      out.append(u'+');
    } else {
      out.append(u'%');
      out.append(QChar(digits[c >> 4]));
      out.append(QChar(digits[c & 0x0f]));
    }
  }
  return out;
}

std::vector<std::pair<QString, QString>> parse_query_pairs(const QString& query) {
  std::vector<std::pair<QString, QString>> pairs;
  // Splitting comes before decoding, so escaped separators stay inside their value:
  // "a=1&&b=x%26y&c" gives (a, 1), (b, x&y) and (c, empty). Order and repeated names are kept.
  for (const QString& piece : query.split(u'&', Qt::SkipEmptyParts)) {
    const qsizetype eq = piece.indexOf(u'=');
    if (eq < 0) {
      pairs.emplace_back(form_decode(piece), QString());
    } else {
      pairs.emplace_back(form_decode(piece.left(eq)), form_decode(piece.mid(eq + 1)));
    }
  }
  return pairs;
}

}  // namespace velmora
