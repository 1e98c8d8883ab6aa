#pragma once

// The controller's side of live recording: it owns the live store and the
// runtime, drives the runtime on its own thread ("velmora-platform-live-runtime")
// once a second, hands it the user's actions through a FIFO so the GUI thread
// never waits for a probe, turns its events into log entries, notifications
// and clean-up, and builds the live rows for the window.

#include <QSet>
#include <QString>
#include <QStringList>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/event_flag.h"
#include "controller/window_contract.h"
#include "live/legacy_follow_migration.h"
#include "live/live_runtime.h"
#include "live/live_store.h"
#include "live/twitch_finaliser.h"
#include "live/twitch_recorder.h"
#include "live/twitch_service.h"
#include "live/twitch_store.h"
#include "live/windows_lifecycle.h"

namespace velmora {

// What the window shows while a stopped recording is being finished, for
// recordings of both live services.
inline const QString LIVE_STOPPING_TEXT =
    QStringLiteral("Live-Aufnahme wird beendet. Die Datei wird anschließend geprüft und gespeichert …");

class ControllerReporter;
class DownloadQueue;
class SharedSettings;
struct Settings;

// A follow's recording values, from its own choices and the settings.
struct FollowRecordingValues {
  QString preferred_quality;
  RecordingMode recording_mode = RecordingMode::video;
  QString audio_format;
  QString recording_mode_choice;
  QString format_or_quality_choice;

  bool operator==(const FollowRecordingValues&) const = default;
};

FollowRecordingValues follow_recording_values(const QString& mode_choice, const QString& profile_choice,
                                              const Settings& settings);

// 1080p, best, 720p, 480p, 360p and 240p as they are; anything else is "best" (no cap).
QString stored_live_quality(const QString& value);

class LiveBridge {
 public:
  struct Parts {
    const SharedSettings& settings;
    const ControllerReporter& reporter;
    Clock& clock;
    QString live_database;
    // The engine executable now ("" when none is installed).
    std::function<QString()> engine_executable;
    std::optional<QString> ffmpeg;
    std::optional<QStringList> streamlink_command_prefix;
    // Scripted probes, processes and power coordination for tests; real ones otherwise.
    LiveProber* prober = nullptr;
    ProcessLauncher* launcher = nullptr;
    LivePowerSeam* power = nullptr;
    // The older Twitch-only store ("" when there is none to open).
    QString twitch_database = QString();
    // The older service's probe; none: the engine's.
    TwitchProbeRunner twitch_probe = {};
    // Real-time pause between passes of the runtime thread.
    double tick_seconds = 1.0;
    double shutdown_wait_seconds = 30;
  };

  // Opens the live store, drops the one-shot captures of the last run and
  // creates the runtime; nothing runs until ensure_running().
  explicit LiveBridge(Parts parts);
  ~LiveBridge();
  LiveBridge(const LiveBridge&) = delete;
  LiveBridge& operator=(const LiveBridge&) = delete;

  int discarded_startup_one_shots() const { return discarded_one_shots_; }
  const LegacyStartupResult& legacy_startup() const { return legacy_startup_; }
  // The older Twitch store, or none when it could not be opened.
  TwitchSubscriptionStore* twitch_store() { return twitch_.get(); }
  // Called on the window's thread when it attaches: the native handle for the
  // shutdown block, and how to reach that thread later.
  void attach_window(std::uintptr_t window_handle, WindowThreadDispatcher dispatcher);
  // Logs what start-up did with the follows of earlier versions.
  void report_startup();
  LiveStore& store() { return *store_; }
  QString live_output_directory() const;
  QString live_temp_directory() const;

  // The ready check: starts the runtime thread when live recording is on, an
  // engine is installed and no thread runs.
  void ensure_running();
  bool is_running() const;
  // Hands the live values of the current settings (slot limit, reconnect
  // window, temporary folder) to the runtime at once, then runs the ready
  // check, since live recording may just have been switched on.
  void apply_settings();
  // Whether closing has asked the runtime thread to end.
  bool stop_requested() const { return stop_.is_set(); }

  // Window operations.
  LiveCaptureRequest add_live_one_shot(const QString& url, const LiveOneShotOptions& options);
  LiveFollow add_streamer_follow(const StreamerFollowRequest& request);
  // Refuses another platform or another streamer for an existing follow.
  LiveFollow edit_streamer_follow(qint64 follow_id, const StreamerFollowRequest& request);
  // The follows in priority order, as the follow manager shows them.
  std::vector<StreamerFollowEntry> streamer_follow_entries();
  // Stores the manager's adds, edits and order in one transaction: a refused
  // change (an unavailable platform, a second follow of one channel, a changed
  // streamer) leaves every follow as it was. Removals follow through the
  // runtime, which stops and saves a running recording first.
  void apply_follow_manager_result(const FollowManagerResult& result);
  bool stop_live_item(const QString& id);
  int stop_all_live_recordings();
  void remove_live_item(const QString& id);
  void force_remove_live_item(const QString& id);
  void retry_live_item(const QString& id);
  void check_streamer_follow_now(qint64 follow_id);
  int check_all_streamer_follows_now();
  // Queues the removal: a running recording of the follow is stopped and
  // saved first. Gives whether the follow exists.
  bool remove_streamer_follow(qint64 follow_id);

  // Pending and waiting queue rows holding a Twitch channel link become
  // one-shot captures; gives how many moved.
  int move_pending_twitch_links(DownloadQueue& queue);
  // The older Twitch-only service, or none without its store.
  TwitchLiveService* twitch_service() { return twitch_service_.get(); }
  // Starts the older service when an engine is installed and live recording is on.
  void ensure_twitch_running();
  // The older service's subscriptions ("legacy:{id}" rows). A subscription
  // that does not exist (or no older store) throws NotFound.
  bool stop_live_recording(qint64 subscription_id);
  void retry_live_recording(qint64 subscription_id);
  // Refuses a subscription whose recording runs or is being finalised.
  void remove_twitch_follow(qint64 subscription_id);
  void force_remove_twitch_follow(qint64 subscription_id);

  std::vector<LiveRow> live_rows();
  std::vector<LiveRow> active_live_rows();
  void refresh_live();

  // Ends the runtime thread (it stops and saves every recording as its last
  // step) and closes the store. A second call does nothing.
  void close();

 private:
  using Action = std::function<RuntimeEvents(LiveRuntime&)>;

  void run();
  void queue_action(Action action);
  std::deque<Action> take_actions();
  void handle(const RuntimeEvents& events);
  // The runtime's visible rows, without the older service's.
  std::vector<LiveRow> runtime_rows();
  // Runtime statuses the live table shows (the older service's rows too).
  static const QSet<QString>& visible_statuses();
  // The older service's visible (or only its active) rows, as "legacy:{id}".
  std::vector<LiveRow> legacy_rows(bool active_only);
  // The older service, once the subscription is known to exist.
  TwitchLiveService& legacy_service(qint64 subscription_id);
  // The row of a "follow:"/"capture:" id, from the runtime's snapshot.
  std::optional<QVariantMap> runtime_row(const QString& id);
  const LivePlatformAdapter& followable_platform(const QString& platform_id) const;
  FollowSettings follow_settings_of(const StreamerFollowRequest& request) const;
  // The store side of add and edit, without log, ready check or refresh.
  LiveFollow store_new_follow(const StreamerFollowRequest& request);
  LiveFollow store_follow_edit(qint64 follow_id, const StreamerFollowRequest& request);

  // Opens the Twitch store and runs the start-up order of the two stores.
  void prepare_stores();

  Parts parts_;
  std::unique_ptr<TwitchSubscriptionStore> twitch_;
  std::unique_ptr<LiveStore> store_;
  LegacyStartupResult legacy_startup_;
  QStringList startup_errors_;
  // The power guard when no test supplies its own seam.
  std::unique_ptr<WindowsLiveLifecycle> lifecycle_;
  std::unique_ptr<LifecyclePowerSeam> lifecycle_seam_;
  std::unique_ptr<LiveRuntime> runtime_;
  // The older service: guard-bracketed recorder and finalisation on the Twitch store.
  void make_twitch_service(const Settings& settings);
  std::unique_ptr<WindowsLiveLifecycle> twitch_lifecycle_;
  std::unique_ptr<TwitchLiveRecorder> twitch_recorder_;
  std::unique_ptr<TwitchFinaliser> twitch_finaliser_;
  std::unique_ptr<TwitchLiveService> twitch_service_;
  int discarded_one_shots_ = 0;

  EventFlag stop_;
  std::mutex thread_lock_;
  std::thread thread_;
  std::atomic<bool> thread_alive_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> close_began_{false};
  std::atomic<bool> stopped_all_{false};

  std::mutex actions_lock_;
  std::deque<Action> actions_;
};

}  // namespace velmora
