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
#include "controller/maintenance.h"
#include "controller/queue_rows.h"
#include "controller/reporter.h"
#include "controller/txt_imports.h"
#include "controller/window_contract.h"
#include "controller/youtube_access.h"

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
  // Default: YouTube access safety on the installed browsers and the engine.
  std::shared_ptr<YoutubeAccessSafety> youtube_safety;
  // Browsers of the verification window and the strict session probe;
  // default: the installed browsers and the engine's metadata probe.
  std::shared_ptr<VerificationBrowsers> verification_browsers;
  StrictSessionProbe session_probe;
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
  // Where engine releases come from (tests: a local server).
  EngineReleaseSource engine_source;
  // Creates or removes the sign-in launch entry; default: the platform's.
  std::function<void(bool enabled)> set_sign_in_launch;
  // The latest application release; default: the signed release channel.
  std::function<ApplicationRelease()> latest_application_release;
  // Metadata probes and collection listings of TXT imports; default: the engine's.
  ImportProbeFactory import_probe;
  CollectionRunner collection_runner;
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

  // TXT imports (forwarded to the import pipeline).
  QueueRowsResult import_text_file(const QString& path, const window::DownloadRequest& defaults) override;
  bool begin_import_review(const QString& path, const window::DownloadRequest& defaults) override;
  std::vector<ImportRow> import_session_rows() override { return imports_->import_session_rows(); }
  bool import_preparation_active() override { return imports_->import_preparation_active(); }
  bool import_in_progress() { return imports_->import_in_progress(); }
  bool pause_import_session(std::int64_t id) override { return imports_->pause_import_session(id); }
  bool resume_import_session(std::int64_t id) override { return imports_->resume_import_session(id); }
  bool stop_import_session(std::int64_t id) override { return imports_->stop_import_session(id); }
  bool retry_import_session(std::int64_t id) override { return imports_->retry_import_session(id); }
  bool delete_import_session(std::int64_t id) override { return imports_->delete_import_session(id); }
  int pause_all_import_sessions() { return imports_->pause_all_import_sessions(); }
  TxtImports& imports() { return *imports_; }
  ImportSessionStore& import_sessions() { return *import_sessions_; }
  // Seconds since the epoch before which no download starts.
  double global_pause_until() const { return jobs_->global_pause_until(); }
  DownloadJobRunner& jobs() { return *jobs_; }
  Settings settings() const override { return settings_->snapshot(); }

  // Maintenance (forwarded to the maintenance actions).
  void save_settings(const QVariantMap& values) override;
  std::vector<ProblemLogRow> problem_log_rows() override;
  std::vector<DiagnosticLogRow> diagnostic_log_rows() override;
  void persist_status_log(const QString& raw_status) override;
  EngineUpdateStatus engine_update_status() override;
  QString install_engine_update() override;
  std::optional<ApplicationReleaseInfo> application_update_release(bool force) override;
  DownloadedApplicationUpdateInfo download_application_release(const ApplicationReleaseInfo& release) override;
  void skip_application_release(const QString& version) override;
  void apply_application_release(const DownloadedApplicationUpdateInfo& update) override;
  MaintenanceActions& maintenance() { return *maintenance_; }
  EngineUseGate& engine_gate() { return engine_gate_; }

  // YouTube verification.
  YoutubeVerificationBrowserChoices youtube_verification_browser_choices() override;
  YoutubeVerificationOpenResult open_youtube_verification(const QString& url, const QString& browser) override;
  YoutubeAccessCheckResult check_youtube_access(const QString& url, const std::optional<QString>& browser_key) override;
  QueueRowsResult resume_after_youtube_verification() override;
  // Settings save: releases rows held by the previous access policy; gives how many.
  int apply_youtube_policy(const QString& previous_mode, const QString& previous_profile);
  YoutubeAccess& youtube_access() { return *youtube_; }

  // Live (forwarded to the live bridge).
  void add_live_one_shot(const QString& url, const LiveOneShotOptions& options) override;
  bool stop_live_item(const QString& id) override;
  void remove_live_item(const QString& id) override;
  void force_remove_live_item(const QString& id) override;
  int check_all_streamer_follows_now() override;
  void check_streamer_follow_now(const QString& entry_id) override;
  LiveFollow add_streamer_follow(const StreamerFollowRequest& request) { return live_->add_streamer_follow(request); }
  LiveFollow edit_streamer_follow(qint64 follow_id, const StreamerFollowRequest& request) {
    return live_->edit_streamer_follow(follow_id, request);
  }
  void streamer_follow_entries(std::vector<StreamerFollowEntry>& out) override;
  void apply_follow_manager_result(const FollowManagerResult& result) override;
  std::vector<LiveRow> active_live_rows() override;
  void stop_all_live_recordings() override;
  LiveBridge& live() { return *live_; }
  // The live record of the settings (tests change it, then apply it).
  SharedSettings& shared_settings() { return *settings_; }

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
  StrictSessionProbe make_session_probe();
  std::unique_ptr<LiveBridge> make_live_bridge();
  std::unique_ptr<TxtImports> make_imports();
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
  // YouTube access safety; `safety_` is it unless the options gave another.
  std::shared_ptr<YoutubeAccess> youtube_;
  std::shared_ptr<YoutubeAccessSafety> safety_;
  std::unique_ptr<DownloadJobRunner> jobs_;
  std::unique_ptr<DownloadScheduler> scheduler_;
  // Every engine process of the queue holds a lease; an engine update waits
  // for none and keeps new ones out while it swaps the executable.
  EngineUseGate engine_gate_;
  std::unique_ptr<MaintenanceActions> maintenance_;
  std::unique_ptr<TxtImports> imports_;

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
