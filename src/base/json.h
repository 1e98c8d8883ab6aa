#pragma once

#include <QByteArrayView>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <nlohmann/json_fwd.hpp>
#include <optional>

namespace velmora {

// A finite number from a JSON value that holds a number or a numeric text (the
// engine writes both); nothing for booleans, null, lists, objects and NaN.
std::optional<double> json_number(const QJsonValue& value);

// Deepest nesting of arrays and objects accepted in JSON from outside (the
// engine, release answers, manifests, the settings file). Real documents stay
// below ten levels; the limit only has to keep the parsers, which recurse once
// per level, and every recursive copy or destruction of the result, far from
// the end of a worker thread's stack.
inline constexpr int MAX_JSON_DEPTH = 128;

// Whether arrays and objects in `text` nest no deeper than `limit`. Counts
// brackets outside strings in one pass without recursion; says nothing about
// whether the text is otherwise valid JSON.
bool json_depth_within(QByteArrayView text, int limit = MAX_JSON_DEPTH);

// Every reader of outside JSON goes through one of these two, never straight to
// QJsonDocument::fromJson or nlohmann::json::parse, whose recursion a hostile
// answer nested thousands of levels deep would otherwise run off the stack.

// QJsonDocument::fromJson after the depth check. Too deep: a null document and
// `error` (when given) reports QJsonParseError::DeepNesting.
QJsonDocument parse_json_document(QByteArrayView text, QJsonParseError* error = nullptr);

// nlohmann::json::parse after the depth check. Too deep or ill-formed: throws
// nlohmann::json::parse_error, as the parser itself does for bad text.
nlohmann::json parse_json(QByteArrayView text);

}  // namespace velmora
