#pragma once

// The one way the controller and its collaborators speak: log entries go to
// the activity log and the window, status texts and rows to the window, and
// notifications through the user's filter. Safe to use from any thread.

#include <QString>
#include <atomic>
#include <cstdint>

#include "controller/window_contract.h"

namespace velmora {

class DailyActivityLog;
class QueueRows;
class SharedSettings;

class ControllerReporter {
 public:
  ControllerReporter(DailyActivityLog& activity_log, const SharedSettings& settings, const QueueRows& rows)
      : activity_log_(activity_log), settings_(settings), rows_(rows) {}

  // The window to report to; null detaches it (nothing is shown any more).
  void attach(WindowSink* window) { window_.store(window); }
  WindowSink* window() const { return window_.load(); }

  // Appends `text` to the activity log (a failing disk is ignored) and shows
  // `display` in the window, or `text` when no display text is given.
  void log(const QString& text, const QString& display = QString()) const;
  void status(const QString& text) const;
  // An event ("completed", "errors" or "live") shown only when the user's
  // notification settings let it through.
  void notify(const QString& event, const QString& title, const QString& message) const;
  void busy(bool flag) const;
  void completion_action(const QString& action) const;

  // Every queue row, as a full refresh; gives the rows it sent.
  std::vector<QueueRow> push_all() const;
  // One queue row (skipped when the item is gone).
  void push_item(std::int64_t id) const;

 private:
  DailyActivityLog& activity_log_;
  const SharedSettings& settings_;
  const QueueRows& rows_;
  std::atomic<WindowSink*> window_{nullptr};
};

// "{s} Sekunden", "{m} Minuten" or "{h} Stunden" for a span of seconds.
QString duration_text(double seconds);

}  // namespace velmora
