/*
 * Puts one iterative bracket scan in front of two recursive JSON parsers. Both parse functions
 * call too_deep_at() first and refuse the text before their parser sees it, each reporting the
 * offset in its library's own error form. json_number() stands apart and reduces an already parsed
 * value to a finite double.
 */
#include "base/json.h"

#include <QString>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

namespace velmora {

std::optional<double> json_number(const QJsonValue& value) {
  double number = 0.0;
  if (value.isDouble()) {
    number = value.toDouble();
  } else if (value.isString()) {
    bool ok = false;
    number = value.toString().trimmed().toDouble(&ok);
    if (!ok) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Needed for text values: the conversion accepts "inf" and "nan" as successful.
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

namespace {

// Offset of the first bracket that opens level limit + 1, or -1 when none does.
qsizetype too_deep_at(QByteArrayView text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and brackets following it remain text.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // With limit 2, "[[[" returns offset 2, while "[][][]" passes because each closer lowers
        // the depth again.
        if (++depth > limit) return i;
        break;
      case ']':
      case '}':
        // A stray closer is the parser's to reject; it must not buy depth.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return -1;
}

}  // namespace

bool json_depth_within(QByteArrayView text, int limit) {
  return too_deep_at(text, limit) < 0;
}

QJsonDocument parse_json_document(QByteArrayView text, QJsonParseError* error) {
  const qsizetype at = too_deep_at(text, MAX_JSON_DEPTH);
  if (at >= 0) {
    if (error) {
      error->error = QJsonParseError::DeepNesting;
      error->offset = static_cast<int>(at);
    }
    return QJsonDocument();
  }
  return QJsonDocument::fromJson(text.toByteArray(), error);
}

nlohmann::json parse_json(QByteArrayView text) {
  const qsizetype at = too_deep_at(text, MAX_JSON_DEPTH);
  if (at >= 0) {
    // Uses the library's syntax error id 101 and its byte positions, which count from 1, hence the
    // + 1.
    throw nlohmann::json::parse_error::create(101, static_cast<std::size_t>(at) + 1,
                                              "nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels",
                                              nullptr);
  }
  return nlohmann::json::parse(text.begin(), text.end());
}

}  // namespace velmora
