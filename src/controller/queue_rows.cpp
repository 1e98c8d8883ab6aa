/*
 * Turns stored queue items and the engine's progress events into the rows the window shows.
 * begin() and record() keep the latest progress per job id under one mutex, and get() hands out a
 * copy, so row() does not hold that lock while it builds a row. row() picks label, progress,
 * destination and folder by the item's status. all() and one() both go through row(), so a full
 * refresh and a single update agree for the same item.
 */
#include "controller/queue_rows.h"

#include <QFileInfo>
#include <algorithm>

#include "app/settings.h"
#include "base/download_layout.h"
#include "base/errors.h"

namespace velmora {

void JobProgressBook::begin(qint64 id) {
  std::lock_guard guard(mutex_);
  // Replacing the entry also resets `last_push` to -1, so the first event of a repeated attempt is
  // pushed at once.
  entries_[id] = Entry{};
}

bool JobProgressBook::record(qint64 id, const ProgressUpdate& update, double monotonic_now) {
  std::lock_guard guard(mutex_);
  // An id without an entry gets a fresh one here, so begin() is not a precondition.
  Entry& entry = entries_[id];
  JobProgress& p = entry.progress;
  // An event without usable numbers keeps the last known fraction.
  double fraction = p.fraction;
  bool indeterminate = false;
  // Byte counts win over fragment counts: 30 of 120 bytes gives 0.25. A total of zero falls
  // through, which avoids dividing by it.
  if (update.downloaded_bytes && update.total_bytes && *update.total_bytes > 0) {
    fraction = static_cast<double>(*update.downloaded_bytes) / static_cast<double>(*update.total_bytes);
  } else if (update.fragment_index && update.fragment_count && *update.fragment_count > 0) {
    fraction = static_cast<double>(*update.fragment_index) / static_cast<double>(*update.fragment_count);
  } else if (update.status == QStringLiteral("finished")) {
    fraction = 1.0;
  } else {
    indeterminate = update.status.isEmpty() || update.status == QStringLiteral("downloading");
  }
  // More bytes than the reported total, say 120 of 100, would give 1.2 and is cut to 1.0.
  p.fraction = std::clamp(fraction, 0.0, 1.0);
  p.downloaded_bytes = update.downloaded_bytes;
  p.total_bytes = update.total_bytes && *update.total_bytes > 0 ? update.total_bytes : std::nullopt;
  p.eta_seconds = update.eta_seconds;
  p.speed_bytes_per_second = update.speed_bytes_per_second;
  p.indeterminate = indeterminate;
  const bool finished = update.status == QStringLiteral("finished");
  // After a push at 10.0 s, an event at 10.3 s gives false and one at 10.5 s gives true. The
  // values are stored either way, so the next push carries the newest ones.
  if (finished || entry.last_push < 0 || monotonic_now - entry.last_push >= PUSH_INTERVAL_SECONDS) {
    entry.last_push = monotonic_now;
    return true;
  }
  return false;
}

void JobProgressBook::drop(qint64 id) {
  std::lock_guard guard(mutex_);
  entries_.erase(id);
}

std::optional<JobProgress> JobProgressBook::get(qint64 id) const {
  std::lock_guard guard(mutex_);
  const auto found = entries_.find(id);
  if (found == entries_.end()) return std::nullopt;
  return found->second.progress;
}

QString item_base_folder(const QueueItem& item, const SharedSettings& settings) {
  return item.output_directory.isEmpty() ? settings.snapshot().download_directory : item.output_directory;
}

QString title_or_source(const QueueItem& item) {
  return item.title && !item.title->isEmpty() ? *item.title : item.value;
}

QueueRow QueueRows::row(const QueueItem& item) const {
  static const std::map<QString, QString> labels = {
      {queue_status::PENDING, QStringLiteral("Bereit")},
      {queue_status::RUNNING, QStringLiteral("Läuft")},
      {queue_status::RETRY_WAIT, QStringLiteral("Wartet")},
      {queue_status::COMPLETED, QStringLiteral("Fertig")},
      {queue_status::NEEDS_ATTENTION, QStringLiteral("Quarantäne")},
      {queue_status::FAILED, QStringLiteral("Quarantäne (5×)")},
  };
  QueueRow row;
  row.id = item.id;
  row.source = title_or_source(item);
  const bool audio = item.media_type == QStringLiteral("audio");
  row.media_type = audio ? QStringLiteral("Audio") : QStringLiteral("Video");
  row.format_or_quality = audio ? item.format_or_quality.toUpper() : item.format_or_quality;
  const auto label = labels.find(item.status);
  // A status without a label is shown as its raw code.
  row.status = label != labels.end() ? label->second : item.status;
  row.status_code = item.status;
  const bool running = item.status == queue_status::RUNNING;
  row.active = running;
  if (item.status == queue_status::COMPLETED) {
    row.progress = 1.0;
  } else if (running) {
    // Without an entry the row shows fraction 0 and an indeterminate bar.
    const JobProgress p = progress_.get(item.id).value_or(JobProgress{});
    // A running job never shows 100 % before its files are in place.
    row.progress = std::min(p.fraction, 0.99);
    row.downloaded_bytes = p.downloaded_bytes;
    row.total_bytes = p.total_bytes;
    row.eta_seconds = p.eta_seconds;
    row.speed_bytes_per_second = p.speed_bytes_per_second;
    row.progress_indeterminate = p.indeterminate;
  } else if (item.status == queue_status::PAUSED || item.status == queue_status::RETRY_WAIT) {
    // What the engine reported before the job stopped is still on disk and
    // is continued from there.
    const JobProgress p = progress_.get(item.id).value_or(JobProgress{});
    // Remaining time and speed stay unset, because nothing is being transferred.
    row.progress = std::min(p.fraction, 0.99);
    row.downloaded_bytes = p.downloaded_bytes;
    row.total_bytes = p.total_bytes;
  } else {
    row.progress = 0.0;
  }
  const bool set_aside = item.status == queue_status::NEEDS_ATTENTION || item.status == queue_status::FAILED;
  const bool has_destination = item.destination && !item.destination->isEmpty();
  if (has_destination) {
    row.destination = *item.destination;
  } else if (set_aside && item.last_error) {
    // An item set aside without a file shows its last error in the destination column.
    row.destination = *item.last_error;
  } else {
    row.destination = item.output_directory;
  }
  const QString base = item_base_folder(item, settings_);
  if (has_destination) {
    // The folder is the one holding the file: /a/b/c.mp4 gives /a/b.
    row.folder_path = QFileInfo(*item.destination).absolutePath();
  } else if (running || item.status == queue_status::PAUSED) {
    row.folder_path = download_layout(base, false).in_progress_directory;
  } else {
    row.folder_path = download_layout(base, false).queue_directory;
  }
  return row;
}

std::vector<QueueRow> QueueRows::all() const {
  std::vector<QueueRow> rows;
  for (const QueueItem& item : queue_.list_items()) rows.push_back(row(item));
  return rows;
}

std::optional<QueueRow> QueueRows::one(qint64 id) const {
  // The item may be deleted between the caller learning its id and this read.
  try {
    return row(queue_.get(id));
  } catch (const NotFound&) {
    return std::nullopt;
  }
}

}  // namespace velmora
