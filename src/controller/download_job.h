#pragma once

// One download job: runs the engine for a claimed queue row on its own thread,
// moves the finished files into place and stores the outcome (completed,
// paused, retried, set aside or deleted) as one conditional write.

#include <QString>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "controller/job_registry.h"
#include "engine/engine.h"
#include "planning/queue.h"

namespace velmora {

class Clock;
class ControllerReporter;
class JobProgressBook;
class ProcessRunner;
class SharedSettings;
struct StagingPaths;

// Runs one download; the default runs yt-dlp through DownloadEngine. Tests
// substitute a scripted engine.
class JobEngine {
 public:
  virtual ~JobEngine() = default;
  // Throws InvalidArgument, DownloadError or DownloadCancelled like DownloadEngine.
  virtual DownloadResult download(const DownloadRequest& request, const ProgressObserver& progress,
                                  const EventFlag* cancel) = 0;
};

// Makes the engine of one scheduler run from the engine executable and the
// ffmpeg location (absent: none found).
using JobEngineFactory =
    std::function<std::unique_ptr<JobEngine>(const QString& executable, const std::optional<QString>& ffmpeg)>;

// What YouTube pacing allows in one scheduler pass.
struct YoutubePace {
  int limit = 1;               // jobs allowed at once
  bool youtube_waits = false;  // YouTube rows stay unclaimed in this pass
  // While YouTube waits for a start gap or a cooldown: when it may start
  // again (seconds since the epoch); 0 when nothing of that kind holds it.
  double youtube_resumes_at = 0.0;
};

// Where YouTube access checks, the missing-cookie-store switch and the YouTube
// pacing plug into the scheduler and the retry decision. Without one, YouTube
// jobs are paced and retried like any other job.
class YoutubeAccessSafety {
 public:
  virtual ~YoutubeAccessSafety() = default;
  // The outcome of a failure that YouTube safety decides (an access check, a
  // missing cookie store), or nothing for the ordinary retry decision. It is
  // stored like any other outcome, as the job's last write.
  virtual std::optional<QueueTransition> failure_outcome(const QueueItem& item, const QString& message) = 0;
  // That outcome was stored: tell the user and, in manual mode, hold the queue.
  // Called only after the write, so holding the queue never overwrites it.
  virtual void outcome_stored(const QueueItem& item, const QueueTransition& stored, const QString& message) = 0;
  // A YouTube job ended completed with its file in place.
  virtual void youtube_succeeded() = 0;
  // The pacing of one scheduler pass; `limit` is the configured one.
  virtual YoutubePace pace(double now, int limit, int running_youtube) = 0;
  // A YouTube job's thread was reaped (the next start keeps its distance).
  virtual void youtube_job_reaped(double now) = 0;
  // Whether the access gate holds the whole queue; the address to verify at.
  virtual std::optional<QString> closed_gate() = 0;
  // A new run is about to start; `after_stop` when a stop was pending.
  virtual void run_starting(bool after_stop) = 0;
  // The cookie argument of the verified isolated session, or empty
  // (jobs then use the configured browser by name).
  virtual QString verified_cookie_spec() = 0;
};

inline const QString PAUSED_BY_USER = QStringLiteral("Vom Benutzer pausiert; Fortsetzung ist verfügbar.");

class DownloadJobRunner {
 public:
  static constexpr int MAX_ATTEMPTS = 5;
  static constexpr double RETRY_DELAYS_SECONDS[] = {300, 1200, 3600, 21600};
  static constexpr double RATE_LIMIT_PAUSE_SECONDS = 1800;

  struct Parts {
    DownloadQueue& queue;
    const SharedSettings& settings;
    const ControllerReporter& reporter;
    JobProgressBook& progress;
    JobRegistry& registry;
    Clock& clock;
    ProcessRunner* runner = nullptr;  // helper programs (nvidia-smi); null: the system runner
    std::shared_ptr<YoutubeAccessSafety> youtube_safety;
    RaceCheckpoint checkpoint;
  };
  explicit DownloadJobRunner(Parts parts) : p_(std::move(parts)) {}

  // Runs a claimed row to its end on the calling thread. Every outcome ends
  // in the row; when even that write fails, in the log, and the row stays
  // running for the scheduler to take back when it reaps the job.
  void run(const QueueItem& item, const EventFlag& cancel, JobEngine& engine);

  // Rows held back by a name collision whose file is in the queue folder
  // after all become completed; gives how many.
  int reconcile_collisions();

  // Seconds since the epoch before which no job starts (after a rate limit):
  // the later of the downloads' own hold and every import session's hold.
  double global_pause_until() const;
  // An import session that met a rate limit holds new starts too. Each
  // session's hold is its own, so lifting it (the user retries the import)
  // never cuts short a hold that failed downloads set.
  void hold_for_import(qint64 session_id, double until);
  void lift_import_hold(qint64 session_id);
  // The downloads' own hold (a rate-limited job): only ever moved later.
  void hold_new_starts_until(double until);

  // The hardware acceleration a job uses: "nvidia" only when nvidia-smi finds a card.
  QString effective_gpu_acceleration();

  static bool is_youtube_job(const QueueItem& item);

 private:
  DownloadRequest build_request(const QueueItem& item, const StagingPaths& staging);
  void end_cancelled(const QueueItem& item, const StagingPaths& staging);
  void end_failed(const QueueItem& item, const QString& message, bool refused = false);
  void end_downloaded(const QueueItem& item, const StagingPaths& staging, const DownloadResult& result);
  void end_already_present(const QueueItem& item, const StagingPaths& staging, const DownloadResult& result,
                           const QString& existing);
  // Stores the outcome as the job's last write, under the worker lock, with
  // a pending removal turning it into a deletion. Gives what was stored, or
  // nothing when the row no longer ran.
  std::optional<QueueTransition> store(const QueueItem& item, QueueTransition outcome);
  void archive(const QueueItem& item, const QString& message, int attempts);
  // Counted only once the file is in place and the row says completed.
  void count_youtube_success(const QueueItem& item);

  Parts p_;
  std::atomic<double> global_pause_until_{0.0};
  mutable std::mutex import_holds_lock_;
  std::map<qint64, double> import_holds_;
};

// The newest file of the item's source in the final queue folder of `base`,
// recognised by the bracketed source marker in its name.
std::optional<QString> existing_final_file(const QueueItem& item, const QString& base);

}  // namespace velmora
