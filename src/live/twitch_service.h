#pragma once

// The older Twitch-only live service: polls the Twitch store's subscriptions,
// records each live channel on its own thread with the engine, decides after
// every recorder exit whether the broadcast ended or only the connection
// broke, and hands every finished piece to the controller's finalisation.
// Each recorder run and finalisation holds the power guard.

#include <QString>
#include <QVariantMap>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/event_flag.h"
#include "live/twitch_recorder.h"
#include "live/twitch_store.h"
#include "live/windows_lifecycle.h"

namespace velmora {

struct LiveRecordingState {
  qint64 subscription_id = 0;
  QString channel_url;
  std::optional<QString> title;
  QString quality;
  QString state = QStringLiteral("preparing");
  qint64 downloaded_bytes = 0;
  std::optional<double> speed_bytes_per_second;
  std::optional<double> last_positive_speed_at;
  QString detail;
  std::optional<QString> destination;
  std::optional<qint64> recording_id;
  std::optional<QString> stream_id;
  bool size_warning_emitted = false;
};

struct SmoothedSpeed {
  std::optional<double> speed;
  std::optional<double> last_positive_at;
};

// Bursty segment writes must never show a false 0 B/s: a silence keeps the
// last positive speed for 15 seconds, then the speed is unknown.
SmoothedSpeed smooth_twitch_speed(std::optional<double> previous, std::optional<double> last_positive_at,
                                  std::optional<double> raw, double now);

using TwitchFinalizeDestination =
    std::function<std::optional<QString>(const LiveStreamEvent& event, const std::optional<QString>& file, bool merge)>;

class TwitchLiveService {
 public:
  struct Parts {
    TwitchSubscriptionStore& store;
    TwitchLiveRecorder& recorder;
    TwitchProbeRunner probe;
    TwitchFinalizeDestination finalize_destination;
    std::function<void(const QString&)> log{};
    std::function<void(const QString& title, const QString& text)> notify{};
    std::function<void()> state_changed{};
    std::function<void(const LiveRecordingState&)> on_size_warning{};
    // None: no power coordination.
    WindowsLiveLifecycle* lifecycle = nullptr;
    bool size_warning_enabled = true;
    qint64 size_warning_bytes = 2147483648LL;
    double poll_wait_seconds = 5.0;
    double no_data_seconds = 45.0;
    double file_progress_seconds = 0.5;
  };

  explicit TwitchLiveService(Parts parts);
  // Asks every recording to stop and waits for all threads.
  ~TwitchLiveService();
  TwitchLiveService(const TwitchLiveService&) = delete;
  TwitchLiveService& operator=(const TwitchLiveService&) = delete;

  void configure(std::optional<bool> size_warning_enabled, std::optional<qint64> size_warning_bytes,
                 std::optional<bool> prevent_sleep, std::optional<bool> block_shutdown);

  // Recovers interrupted recordings and starts the monitor thread.
  void start();
  // Ends polling (up to 2 seconds); recordings go on.
  void stop();
  bool monitor_running() const;
  bool stop_recording(qint64 subscription_id);
  bool force_discard(qint64 subscription_id);
  bool force_discard_requested(qint64 subscription_id) const;
  QString recording_status(qint64 subscription_id) const;
  // Deletes the subscription unless its recording is starting, running,
  // being stopped or discarded, or finalising; gives false then. Decided
  // under the lock a recording start takes, so none starts for it meanwhile.
  bool remove_unless_busy(qint64 subscription_id);
  // Stops polling and every recording as a user stop, then waits for the
  // recording threads until none is left or the time is up.
  void stop_and_finalize(double timeout_seconds = 300);
  std::optional<LiveStreamEvent> probe_now(qint64 subscription_id);
  void poll_once();
  std::vector<QVariantMap> snapshot_rows();
  std::optional<LiveRecordingState> state_of(qint64 subscription_id) const;
  // Whether any recording thread is left.
  bool has_recording_threads() const;

 private:
  struct Attempt;

  void monitor_loop();
  void finish_recovered_recordings();
  void handle_new_broadcast(const LiveStreamEvent& event);
  void resume_due(std::optional<qint64> only);
  void start_recording(const LiveStreamEvent& event, const TwitchRecordingSession& session);
  void run_worker(LiveStreamEvent event, TwitchRecordingSession session);
  void record_attempt(Attempt& attempt);
  void handle_line(Attempt& attempt, const QString& line);
  void apply_progress(Attempt& attempt, qint64 bytes, std::optional<double> raw_speed);
  void watch_for_data(Attempt& attempt);
  void watch_files(Attempt& attempt);
  std::optional<QString> finalize_one(const LiveStreamEvent& event, const std::optional<QString>& file, bool merge);
  std::optional<QString> finalize_all_pieces(const LiveStreamEvent& event, const QString& folder,
                                             const std::optional<QString>& recorder_file);
  void finish_leftover(const TwitchSubscription& subscription);
  void disable_one_shot(qint64 subscription_id);
  void set_state(qint64 subscription_id, const QString& state, const QString& detail,
                 std::optional<QString> destination = std::nullopt);
  void changed();
  void log(const QString& text) const;
  void join_finished_threads();

  Parts p_;
  std::unique_ptr<TwitchMonitor> monitor_;

  EventFlag monitor_stop_;
  std::thread monitor_thread_;
  std::mutex monitor_lock_;

  mutable std::recursive_mutex lock_;
  std::set<qint64> running_;
  std::map<qint64, LiveRecordingState> states_;
  std::map<qint64, std::shared_ptr<EventFlag>> stop_flags_;
  std::map<qint64, std::thread> threads_;
  std::map<qint64, std::shared_ptr<EventFlag>> thread_done_;
  std::vector<std::thread> finished_threads_;
  std::set<qint64> discarded_;
};

}  // namespace velmora
