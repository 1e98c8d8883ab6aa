#include "controller/reporter.h"

#include <algorithm>
#include <cmath>

#include "app/activity_log.h"
#include "app/settings.h"
#include "base/text.h"
#include "controller/queue_rows.h"

namespace velmora {

// Entries quote what users and programs hand us (a line of an import file,
// an engine's output), which may be megabytes long: cut here, once, before
// the file or the window lays it out.
void ControllerReporter::log(const QString& text, const QString& display) const {
  const QString entry = clipped_line(text);
  try {
    activity_log_.append(entry);
  } catch (const std::exception&) {
    // A full or read-only disk must not stop the entry reaching the window.
  }
  if (WindowSink* window = window_.load()) window->append_log(display.isEmpty() ? entry : clipped_line(display));
}

void ControllerReporter::status(const QString& text) const {
  if (WindowSink* window = window_.load()) window->set_status(clipped_line(text));
}

void ControllerReporter::notify(const QString& event, const QString& title, const QString& message) const {
  const Settings s = settings_.snapshot();
  if (!s.notifications_enabled) return;
  if (s.notification_events != QStringLiteral("all") && s.notification_events != event) return;
  if (WindowSink* window = window_.load()) window->show_notification(title, message);
}

void ControllerReporter::busy(bool flag) const {
  if (WindowSink* window = window_.load()) window->set_busy(flag);
}

void ControllerReporter::completion_action(const QString& action) const {
  if (action == QStringLiteral("nothing")) return;
  if (WindowSink* window = window_.load()) window->handle_completion_action(action);
}

std::vector<QueueRow> ControllerReporter::push_all() const {
  std::vector<QueueRow> rows = rows_.all();
  if (WindowSink* window = window_.load()) window->set_queue_items(rows);
  return rows;
}

void ControllerReporter::push_item(std::int64_t id) const {
  WindowSink* window = window_.load();
  if (!window) return;
  if (std::optional<QueueRow> row = rows_.one(id)) window->update_queue_item(std::move(*row));
}

QString duration_text(double seconds) {
  const double s = std::max(0.0, seconds);
  if (s < 60) return QStringLiteral("%1 Sekunden").arg(static_cast<long long>(s));
  // Halves round to the even neighbour (the default rounding mode).
  if (s < 3600)
    return QStringLiteral("%1 Minuten").arg(std::max(1LL, static_cast<long long>(std::nearbyint(s / 60.0))));
  return QStringLiteral("%1 Stunden").arg(QString::number(s / 3600.0, 'f', 1));
}

}  // namespace velmora
