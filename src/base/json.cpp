#include "base/json.h"

#include <QString>
#include <cmath>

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
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

}  // namespace velmora
