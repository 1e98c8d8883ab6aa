#pragma once

#include <QDate>
#include <QString>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora {

class Clock;

// One line of the activity log as read back.
struct ActivityLogEntry {
  QString timestamp;  // text between the brackets, or empty
  QString message;

  bool operator==(const ActivityLogEntry&) const = default;
};

// A human-readable record of what the application did: one UTF-8 file per
// local day ("2026-12-15.log"), one line per entry ("[2026-12-15 09:41:07] text").
// Files are never rotated or deleted. Any thread may append.
class DailyActivityLog {
 public:
  static constexpr qint64 DEFAULT_READ_LIMIT = 5000;

  // `clock` must outlive the log; the default is the system clock.
  explicit DailyActivityLog(QString folder);
  DailyActivityLog(QString folder, const Clock& clock);

  const QString& folder() const { return folder_; }

  // The file of `day` (default: today); writes nothing.
  QString path_for(std::optional<QDate> day = std::nullopt) const;

  // Writes `message` as one line (NULs removed, line breaks turned into
  // blanks, trimmed) to the file of the current day; gives that file's path.
  // Throws FileError when the file cannot be written.
  QString append(const QString& message);

  // The newest entries, at most max(1, limit), oldest first, across all days.
  // Reads the newest files only as far as needed, without blocking writers.
  std::vector<ActivityLogEntry> read_entries(qint64 limit = DEFAULT_READ_LIMIT) const;

  // Grows with every line this log object appends, so a view can tell
  // whether there is anything new to read.
  quint64 change_count() const { return appended_.load(); }

  // The one-line form `append` writes for `message` (without time stamp).
  static QString single_line(const QString& message);

 private:
  QString folder_;
  const Clock& clock_;
  mutable std::recursive_mutex mutex_;
  std::atomic<quint64> appended_{0};
};

}  // namespace velmora
