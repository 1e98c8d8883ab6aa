#pragma once

// Queue rows as the window shows them, and the progress of running jobs that
// goes into them.

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "controller/window_contract.h"
#include "engine/engine.h"
#include "planning/queue.h"

namespace velmora {

class SharedSettings;

// What a running job last reported.
struct JobProgress {
  double fraction = 0.0;
  std::optional<qint64> downloaded_bytes;
  std::optional<qint64> total_bytes;
  std::optional<qint64> eta_seconds;
  std::optional<double> speed_bytes_per_second;
  bool indeterminate = true;
};

// The progress of every running job. Each job writes its own entry from its
// own thread; rows are built from any thread.
class JobProgressBook {
 public:
  static constexpr double PUSH_INTERVAL_SECONDS = 0.5;

  // A fresh entry for a job that was just claimed: nothing known yet.
  void begin(qint64 id);
  // Records one progress event of the engine; true when the job's row is due
  // to be pushed (the first event, every half second, and always "finished").
  bool record(qint64 id, const ProgressUpdate& update, double monotonic_now);
  void drop(qint64 id);
  std::optional<JobProgress> get(qint64 id) const;

 private:
  struct Entry {
    JobProgress progress;
    double last_push = -1.0;
  };
  mutable std::mutex mutex_;
  std::map<qint64, Entry> entries_;
};

// The base download folder of an item: its own, else the current setting
// (rows of older databases carry none).
QString item_base_folder(const QueueItem& item, const SharedSettings& settings);
QString title_or_source(const QueueItem& item);

class QueueRows {
 public:
  QueueRows(DownloadQueue& queue, const SharedSettings& settings, const JobProgressBook& progress)
      : queue_(queue), settings_(settings), progress_(progress) {}

  QueueRow row(const QueueItem& item) const;
  // Every row in queue order.
  std::vector<QueueRow> all() const;
  // The row of one item; nothing when it no longer exists.
  std::optional<QueueRow> one(qint64 id) const;

 private:
  DownloadQueue& queue_;
  const SharedSettings& settings_;
  const JobProgressBook& progress_;
};

}  // namespace velmora
