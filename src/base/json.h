#pragma once

#include <QJsonValue>
#include <optional>

namespace velmora {

// A finite number from a JSON value that holds a number or a numeric text (the
// engine writes both); nothing for booleans, null, lists, objects and NaN.
std::optional<double> json_number(const QJsonValue& value);

}  // namespace velmora
