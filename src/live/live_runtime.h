#pragma once

// LiveRuntime turns the live store's follows and capture requests into probes
// and recording processes: it checks due follows, probes captures, starts
// recordings in priority order up to the slot limit, samples their progress,
// reconnects dropped ones into new pieces of the same recording, and finishes
// and saves the file when the broadcast ends or the user stops. Every operation
// returns the events it produced; the caller logs and shows them.
//
// One thread drives it (start, tick, the user's actions, stop_all).
// snapshot_rows, active_count and the assignable limits may be used from any
// thread.

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/event_flag.h"
#include "live/live_finalisation.h"
#include "live/live_platforms.h"
#include "live/live_power.h"
#include "live/live_runtime_rules.h"
#include "live/live_store.h"
#include "live/recording.h"

namespace velmora {

// Asks whether a channel is live; the runtime's only way to reach the platforms.
class LiveProber {
 public:
  virtual ~LiveProber() = default;
  virtual LiveProbeResult probe(const LivePlatformAdapter& adapter, const QString& url) = 0;
};

// The engine's public metadata probe (30 seconds at most).
class EngineLiveProber final : public LiveProber {
 public:
  explicit EngineLiveProber(const QString& yt_dlp_path) : runner_(yt_dlp_path) {}
  LiveProbeResult probe(const LivePlatformAdapter& adapter, const QString& url) override {
    return runner_.probe(adapter, url);
  }

 private:
  PublicYtDlpProbeRunner runner_;
};

struct LiveRuntimeConfig {
  LiveStore* store = nullptr;
  QString yt_dlp_path;
  std::optional<QString> streamlink_path;
  std::optional<QStringList> streamlink_command_prefix;
  std::optional<QString> ffmpeg_path;
  // Verifies finalisations before their inputs go; default: the one found
  // beside ffmpeg (see find_ffprobe).
  std::optional<QString> ffprobe_path;
  const LivePlatformRegistry* registry = nullptr;  // default: live_platforms()
  LiveProber* prober = nullptr;                    // default: the engine's public probe
  ProcessLauncher* launcher = nullptr;             // default: PopenProcessLauncher
  Clock* clock = nullptr;                          // default: the system clock
  LivePowerSeam* power = nullptr;                  // default: no power coordination
  // Set when the application closes: checked between probes, so a long pass
  // neither probes on nor launches anything once closing began.
  const EventFlag* stop = nullptr;
  int max_concurrent_recordings = DEFAULT_MAX_CONCURRENT_RECORDINGS;
  double reconnect_window_seconds = DEFAULT_RECONNECT_WINDOW_SECONDS;
  std::optional<QString> temporary_directory;
  // How long stop_all waits for recordings to finish, and how often it polls.
  double shutdown_wait_seconds = 30;
  double shutdown_poll_seconds = 0.1;
};

class LiveRuntime {
 public:
  // Throws InvalidArgument "max_concurrent_recordings must be at least 1" and
  // "reconnect_window_seconds must not be negative".
  explicit LiveRuntime(LiveRuntimeConfig config);
  ~LiveRuntime();
  LiveRuntime(const LiveRuntime&) = delete;
  LiveRuntime& operator=(const LiveRuntime&) = delete;

  RuntimeEvents start(bool probe_follows = true);
  RuntimeEvents probe_follow_on_startup(qint64 follow_id);
  RuntimeEvents tick();
  RuntimeEvents probe_capture_now(qint64 request_id);
  RuntimeEvents probe_follow_now(qint64 follow_id);
  RuntimeEvents stop_recording(qint64 recording_id, bool suppress_follow = true);
  RuntimeEvents stop_all();
  // Stops and finishes every unfinished recording of the follow, then deletes
  // it, so no recording is left running without an owner. Gives whether the
  // follow was deleted through `deleted`.
  RuntimeEvents remove_follow(qint64 follow_id, bool* deleted = nullptr);

  int active_count() const;
  bool started() const { return started_; }
  std::vector<QVariantMap> snapshot_rows();

  // The controller assigns these from the settings at any time.
  void set_max_concurrent_recordings(int value);
  void set_reconnect_window_seconds(double value);
  void set_temporary_directory(const std::optional<QString>& value);
  // Before start(): moves the working files of every unfinished recording
  // from `folder` into the current working folder, where start() looks for
  // them. Gives how many files were moved.
  int adopt_working_files(const QString& folder);

  // Ids of recordings with a running process or finalisation, and of those
  // waiting for a slot or retry (for tests and the live rows).
  std::vector<qint64> active_recording_ids() const;
  std::vector<qint64> pending_recording_ids() const;
  // The earlier pieces kept for a recording, oldest first.
  QStringList pieces_of(qint64 recording_id) const;

 private:
  enum class Stage { recording, finalize };
  struct Job {
    std::unique_ptr<RunningProcess> process;
    RecordingCommandPlan plan;
    Stage stage = Stage::recording;
    bool manual_stop = false;
    // Stopped by the user (not by closing the application): decides the stored text.
    bool by_user = false;
    // A stop asked for while the file was being finished: noted, not acted on.
    bool stop_noted = false;
    double last_sample_at = 0;
    qint64 last_size = 0;
    QStringList diagnostics;
    std::optional<FinalisationWork> finalisation;
    // Reconnecting gave up with this failure: what was recorded is saved as a
    // partial recording.
    std::optional<QString> given_up;
  };
  // What a probe says about the broadcast a recording belongs to.
  enum class Broadcast { live, ended, unknown };
  struct Owner {
    std::optional<LiveFollow> follow;
    std::optional<LiveCaptureRequest> capture;
  };

  const LivePlatformAdapter& adapter_for(const LiveChannel& channel) const;
  bool stopping() const { return config_.stop && config_.stop->is_set(); }

  RuntimeEvents check_follow(const LiveFollow& follow, bool manual);
  RuntimeEvents probe_capture(qint64 request_id);
  RuntimeEvents ensure_recording(const LiveChannel& channel, const LiveProbeResult& probe, RecordingSource source,
                                 const RecordingAsker& asker, bool allow_new_attempt);
  RuntimeEvents start_pending();
  RuntimeEvents poll_jobs();
  RuntimeEvents poll_job(qint64 recording_id, Job& job);
  RuntimeEvents stop_one(qint64 recording_id, bool pause_follow, bool by_user);
  RuntimeEvents stopped_with_nothing_saved(qint64 recording_id, bool by_user);
  RuntimeEvents finish_stopped(const LiveRecording& recording, Job& job);
  RuntimeEvents finish_completed(const LiveRecording& recording, Job& job);
  RuntimeEvents finish_unverified(const LiveRecording& recording, const FinishedRecording& finished, qint64 before);
  RuntimeEvents begin_finishing(const LiveRecording& recording, Job& job, bool stopped);
  // A failure of the recording itself may, once reconnecting gives up, save
  // what was recorded; a failure of that saving (`may_save` false) may not.
  RuntimeEvents recording_failure(const LiveRecording& recording, const QString& error, bool launched,
                                  bool may_save = true);
  std::optional<RuntimeEvents> save_given_up(const LiveRecording& recording, const QString& error);
  RuntimeEvents stop_failed(const LiveRecording& recording, const Job& job, const QString& technical);
  Broadcast broadcast_state(const LiveRecording& recording);

  // The plan in the current working folder, or in `working_folder`.
  RecordingCommandPlan make_plan(const LiveRecording& recording,
                                 const std::optional<QString>& working_folder = std::nullopt);
  Owner owner_of(const LiveRecording& recording);
  void set_capture(const std::optional<qint64>& capture_id, CaptureStatus status,
                   const std::optional<QString>& stream_id = std::nullopt,
                   const std::optional<QString>& error = std::nullopt);
  void fail_recording(const LiveRecording& recording, const QString& error);
  void drop_job(qint64 recording_id);
  void forget(qint64 recording_id);
  double now() const { return clock_->now(); }

  LiveRuntimeConfig config_;
  LiveStore& store_;
  const LivePlatformRegistry& registry_;
  Clock* clock_;
  std::unique_ptr<LiveProber> own_prober_;
  std::unique_ptr<ProcessLauncher> own_launcher_;
  NoPowerCoordination no_power_;
  LiveProber& prober_;
  ProcessLauncher& launcher_;
  // ffprobe runs through the same launcher as the recordings and ffmpeg.
  MediaCheck check_;
  LivePowerSeam& power_;
  std::atomic<int> max_concurrent_;
  std::atomic<double> reconnect_window_;
  bool started_ = false;

  // Jobs, pending plans and pieces are changed by the driving thread only and
  // read by snapshot_rows from others: every change happens under this lock.
  mutable std::mutex maps_lock_;
  std::map<qint64, Job> jobs_;
  std::map<qint64, RecordingCommandPlan> pending_;
  std::map<qint64, QStringList> pieces_;
  std::optional<QString> temporary_directory_;
  // Reconnect series by recording; cleared whenever output grows.
  std::map<qint64, ReconnectSeries> series_;
};

}  // namespace velmora
