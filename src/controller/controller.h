#pragma once

// LocalDownloadController: the one object that joins the window, the queue, the
// engine, the staging folders and the import sessions, and runs every blocking
// piece of work off the GUI thread. It reports only through `WindowSink`.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "app/activity_log.h"
#include "app/paths.h"
#include "app/settings.h"
#include "base/clock.h"
#include "base/event_flag.h"
#include "controller/window_contract.h"
#include "engine/engine.h"

namespace velmora {

class DownloadQueue;
class ImportSessionStore;
class ProcessRunner;
struct QueueItem;
struct StagingPaths;

// Runs one download job; the default runs yt-dlp through DownloadEngine. Tests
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

// Where YouTube access checks, the missing-cookie-store switch and the YouTube
// pacing plug into the scheduler and the retry decision. Without one, YouTube
// jobs are paced and retried like any other job.
class YoutubeAccessSafety {
 public:
  virtual ~YoutubeAccessSafety() = default;
  // Handles a failure that is YouTube-specific; true when it was handled and
  // the ordinary retry decision must not run.
  virtual bool handle_failure(const QueueItem& item, const QString& message) = 0;
  // Whether YouTube jobs must wait in this pass (`running_youtube` are running).
  virtual bool youtube_must_wait(double now, int running_youtube) = 0;
  // A YouTube job ended: `succeeded` when it completed.
  virtual void job_ended(bool youtube, bool succeeded) = 0;
  // Whether the access gate holds the whole queue; the address to verify at.
  virtual std::optional<QString> closed_gate() = 0;
  // Jobs allowed at once, given the configured limit.
  virtual int limit_jobs(double now, int limit) = 0;
};

// The live recorders as far as the queue cares.
class LiveQueueBridge {
 public:
  virtual ~LiveQueueBridge() = default;
  // Whether any live recording is active; the queue then runs one job at a time.
  virtual bool has_active_recording() = 0;
  // Moves pending Twitch links from the queue into live recording; gives how many.
  virtual int move_pending_twitch_links() = 0;
};

struct ControllerOptions {
  // Default: DownloadEngine on the real executable.
  JobEngineFactory engine_factory;
  // Default: the system clock. Scheduler waits, retry times and throttles use it.
  Clock* clock = nullptr;
  // Reads the installed engine's version ("--version"); default runs the engine.
  std::function<std::optional<QString>(const QString& executable)> engine_version;
  // Runs nvidia-smi and other small helper programs; default: the system runner.
  ProcessRunner* runner = nullptr;
  // Resolves the engine executable from the engine folder; default: the
  // engine folder's copy, else the one on the search path.
  std::function<QString(const QString& engine_dir)> engine_executable;
  std::function<std::optional<QString>()> ffmpeg_location;
  std::shared_ptr<YoutubeAccessSafety> youtube_safety;
  std::shared_ptr<LiveQueueBridge> live_bridge;
  // Real-time pause between scheduler passes while jobs stop (seconds).
  double stop_poll_seconds = 0.2;
};

class LocalDownloadController final : public ControllerApi {
 public:
  static constexpr int MAX_ATTEMPTS = 5;
  static constexpr double RETRY_DELAYS_SECONDS[] = {300, 1200, 3600, 21600};
  static constexpr double RATE_LIMIT_PAUSE_SECONDS = 1800;
  static constexpr double PROGRESS_PUSH_INTERVAL_SECONDS = 0.5;

  explicit LocalDownloadController(RuntimePaths paths, ControllerOptions options = {});
  ~LocalDownloadController() override;

  const RuntimePaths& paths() const { return paths_; }
  DownloadQueue& queue() { return *queue_; }
  DailyActivityLog& activity_log() { return *activity_log_; }

  void attach_window(WindowSink* window);

  // ControllerApi
  bool offers(ControllerOperation op) const override;
  QueueRowsResult add_request(const window::DownloadRequest& request) override;
  QueueRowsResult start() override;
  QueueRowsResult pause() override;
  QueueRowsResult retry_selected(const QStringList& ids) override;
  QueueRowsResult clear_queue(bool completed_only) override;
  bool cancel_queue_item(const QString& id) override;
  void remove_queue_item(const QString& id) override;
  void remember_import_source_directory(const QString& path) override;
  void close() override;
  Settings settings() const override { return settings_->snapshot(); }
  QStringList diagnostic_log_rows() override;
  void persist_status_log(const QString& raw_status) override;

  std::vector<QueueRow> queue_rows();
  void refresh_window();
  void refresh_queue_item(qint64 id);
  void set_max_concurrent_downloads(int value);

  // Whether a scheduler thread is running.
  bool is_running();
  // Waits until the scheduler thread has ended (tests, shutdown).
  bool wait_until_idle(double seconds);

  // Startup notice of construction ("" when there was nothing to say).
  const QString& startup_notice() const { return startup_notice_; }

  // Effective hardware acceleration for a job (runs nvidia-smi for "nvidia").
  QString effective_gpu_acceleration();

 private:
  struct Progress {
    double fraction = 0.0;
    std::optional<qint64> downloaded_bytes;
    std::optional<qint64> total_bytes;
    std::optional<qint64> eta_seconds;
    std::optional<double> speed_bytes_per_second;
    bool indeterminate = true;
    double last_push = -1.0;
  };

  // Rows and pushes
  QueueRow to_row(const QueueItem& item);
  void push_all();
  void push_item(qint64 id);

  // Logging and status
  void log(const QString& text, const QString& display = QString());
  void status(const QString& text);
  void notify(const QString& event, const QString& title, const QString& message);

  // Scheduler and jobs
  void run_scheduler();
  bool ensure_engine();
  void run_job(QueueItem item, std::shared_ptr<EventFlag> cancel, JobEngine* engine);
  void handle_progress(qint64 id, const ProgressUpdate& update);
  void finish_success(const QueueItem& item, const StagingPaths& staging, const DownloadResult& result);
  void retry_decision(const QueueItem& item, const QString& message);
  void archive(const QueueItem& item, const QString& message, int attempts);
  bool take_removal(qint64 id);
  void drop_progress(qint64 id);
  std::optional<QString> existing_final_file(const QueueItem& item);
  int reconcile_collisions();
  bool is_youtube_job(const QueueItem& item) const;
  void wait_on_stop(double seconds);

  RuntimePaths paths_;
  ControllerOptions options_;
  Clock* clock_;
  std::unique_ptr<DailyActivityLog> activity_log_;
  std::unique_ptr<DownloadQueue> queue_;
  std::unique_ptr<ImportSessionStore> import_sessions_;
  std::unique_ptr<SharedSettings> settings_;
  QString startup_notice_;
  std::vector<qint64> recovered_age_gate_sessions_;
  std::vector<qint64> rewound_access_check_sessions_;

  std::atomic<WindowSink*> window_{nullptr};

  std::recursive_mutex worker_lock_;
  std::thread worker_;
  std::atomic<bool> worker_alive_{false};
  EventFlag stop_requested_;
  std::map<qint64, std::shared_ptr<EventFlag>> active_cancel_events_;
  std::set<qint64> remove_after_cancel_;
  std::thread pause_worker_;

  std::mutex progress_lock_;
  std::map<qint64, Progress> progress_;

  std::mutex pacing_lock_;
  double global_pause_until_ = 0.0;

  std::atomic<bool> closed_{false};
  std::atomic<bool> close_began_{false};
  // Threads that outlived their wait in close(); the stores stay open for them.
  bool stores_in_use_after_close_ = false;
};

// "{s} Sekunden", "{m} Minuten" or "{h} Stunden" for a span of seconds.
QString duration_text(double seconds);

}  // namespace velmora
