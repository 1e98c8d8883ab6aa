#pragma once

// LocalDownloadController: the one object the window talks to. It owns the
// stores and the settings, and hands the work to its collaborators: the
// download scheduler and its jobs, the queue rows, and the reporter through
// which all of them speak to the window. It never touches a widget.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/activity_log.h"
#include "app/paths.h"
#include "app/settings.h"
#include "base/clock.h"
#include "controller/download_job.h"
#include "controller/download_scheduler.h"
#include "controller/job_registry.h"
#include "controller/live_bridge.h"
#include "controller/queue_rows.h"
#include "controller/reporter.h"
#include "controller/window_contract.h"

namespace velmora {

class DownloadQueue;
class ImportSessionStore;
class ProcessRunner;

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
  // Live recording: scripted probes, processes and power coordination for
  // tests, real ones otherwise; the Streamlink command prefix (default: the
  // packaged executable with the sidecar switch); the runtime thread's pace.
  LiveProber* live_prober = nullptr;
  ProcessLauncher* live_launcher = nullptr;
  LivePowerSeam* live_power = nullptr;
  std::optional<QStringList> streamlink_command_prefix;
  double live_tick_seconds = 1.0;
  // Real-time pause between scheduler passes while jobs stop (seconds).
  double stop_poll_seconds = 0.2;
  // Tests hold threads at the moments where they race; nothing otherwise.
  RaceCheckpoint checkpoint;
};

class LocalDownloadController final : public ControllerApi {
 public:
  static constexpr int MAX_ATTEMPTS = DownloadJobRunner::MAX_ATTEMPTS;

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

  // Live (forwarded to the live bridge).
  void add_live_one_shot(const QString& url, const LiveOneShotOptions& options) override;
  bool stop_live_item(const QString& id) override;
  void remove_live_item(const QString& id) override;
  void force_remove_live_item(const QString& id) override;
  int check_all_streamer_follows_now() override;
  void check_streamer_follow_now(const QString& entry_id) override;
  std::vector<LiveRow> active_live_rows() override;
  void stop_all_live_recordings() override;
  LiveBridge& live() { return *live_; }

  std::vector<QueueRow> queue_rows() { return rows_->all(); }
  void refresh_window() { reporter_->push_all(); }
  void refresh_queue_item(qint64 id);
  void set_max_concurrent_downloads(int value);

  // Whether a scheduler run is alive.
  bool is_running() const { return scheduler_->is_running(); }
  // Waits until the scheduler run has ended (tests, shutdown).
  bool wait_until_idle(double seconds) { return scheduler_->wait_until_idle(seconds); }

  // Startup notice of construction ("" when there was nothing to say).
  const QString& startup_notice() const { return startup_notice_; }

  // Effective hardware acceleration for a job (runs nvidia-smi for "nvidia").
  QString effective_gpu_acceleration() { return jobs_->effective_gpu_acceleration(); }

 private:
  std::unique_ptr<JobEngine> prepare_engine();
  std::unique_ptr<LiveBridge> make_live_bridge();
  void checkpoint(RacePoint point, qint64 id) const;
  void start_pausing_imports();
  // Deletes the partial files of a row that left the list (by its media-id
  // token in the staging folder).
  void discard_working_files(const QueueItem& item);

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

  JobProgressBook progress_;
  JobRegistry registry_;
  std::unique_ptr<QueueRows> rows_;
  std::unique_ptr<ControllerReporter> reporter_;
  std::unique_ptr<DownloadJobRunner> jobs_;
  std::unique_ptr<DownloadScheduler> scheduler_;

  std::mutex pause_worker_lock_;
  std::thread pause_worker_;

  std::atomic<bool> closed_{false};
  std::atomic<bool> close_began_{false};
  // Threads that outlived their wait in close(); the stores stay open for them.
  bool stores_in_use_after_close_ = false;
  // Last, so it goes first: its thread reports through the reporter and settings.
  std::unique_ptr<LiveBridge> live_;
};

}  // namespace velmora
