/*
 * Stores the main window's frame and maximised flag as a small JSON object and reads them back for
 * a later start. Loading gives a placement only when all four numbers are there and describe a
 * non-empty frame. A loaded frame may name a place that is gone by now, so place_on_screens fits
 * it to the current screens.
 */
#include "ui/window_placement.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

#include "base/atomic_file.h"
#include "base/json.h"

namespace velmora {

std::optional<WindowPlacement> load_window_placement(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // At most 64 KiB are read, so a longer file is cut off and no longer parses as an object, which
  // ends as nothing stored.
  const QJsonDocument document = parse_json_document(file.read(64 * 1024));
  if (!document.isObject()) return std::nullopt;
  const QJsonObject object = document.object();
  const auto number = [&](const char* key) { return json_number(object.value(QLatin1String(key))); };
  const auto x = number("x"), y = number("y"), width = number("width"), height = number("height");
  if (!x || !y || !width || !height || *width < 1 || *height < 1) return std::nullopt;
  WindowPlacement placement;
  placement.geometry =
      QRect(static_cast<int>(*x), static_cast<int>(*y), static_cast<int>(*width), static_cast<int>(*height));
  placement.maximized = object.value(QStringLiteral("maximized")).toBool(false);
  return placement;
}

void save_window_placement(const QString& path, const WindowPlacement& placement) {
  QJsonObject object;
  object.insert(QStringLiteral("x"), placement.geometry.x());
  object.insert(QStringLiteral("y"), placement.geometry.y());
  object.insert(QStringLiteral("width"), placement.geometry.width());
  object.insert(QStringLiteral("height"), placement.geometry.height());
  object.insert(QStringLiteral("maximized"), placement.maximized);
  try {
    write_file_atomically(path, QJsonDocument(object).toJson());
  } catch (const std::exception&) {
  }
}

QRect place_on_screens(const QRect& saved, const QList<QRect>& available_screens) {
  if (available_screens.isEmpty()) return saved;
  auto shows = [&](const QRect& screen) { return screen.contains(saved.center()); };
  const auto found = std::find_if(available_screens.begin(), available_screens.end(), shows);
  const QRect screen = found != available_screens.end() ? *found : available_screens.first();
  // The size is cut to the screen before the clamps below, because std::clamp needs an upper limit
  // that is not under the lower one. On a 1920 pixel wide screen starting at 0, a frame 800 wide
  // may start at 1919 - 800 + 1 = 1120 at the latest.
  QRect placed(saved.topLeft(), saved.size().boundedTo(screen.size()));
  if (found == available_screens.end()) placed.moveCenter(screen.center());
  // Keep the whole frame, title bar included, on that screen.
  placed.moveLeft(std::clamp(placed.left(), screen.left(), screen.right() - placed.width() + 1));
  placed.moveTop(std::clamp(placed.top(), screen.top(), screen.bottom() - placed.height() + 1));
  return placed;
}

}  // namespace velmora
