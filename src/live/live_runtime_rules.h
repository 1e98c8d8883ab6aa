#pragma once

// The scheduling rules of live recording as plain values and functions: the
// events and their texts, which recording gets a free slot first, how long a
// failing recording keeps reconnecting, whether a broadcast may be recorded
// (again), and what a manual pause holds back. Nothing here runs a process or
// touches the store, so every rule is checked on a hand-moved clock.

#include <QString>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "live/live_platforms.h"
#include "live/live_store.h"

namespace velmora {

inline constexpr int DEFAULT_MAX_CONCURRENT_RECORDINGS = 2;
inline constexpr double DEFAULT_RECONNECT_WINDOW_SECONDS = 300;
inline constexpr std::array<int, 7> RECONNECT_BACKOFF_SECONDS{1, 2, 5, 10, 20, 30, 60};
// Owners without a priority (one-shots, deleted follows) sort last.
inline constexpr qint64 NO_PRIORITY = 2147483647;

namespace runtime_event_kind {
inline const QString FOLLOW_PROBED = QStringLiteral("follow-probed");
inline const QString FOLLOW_MANUALLY_PAUSED = QStringLiteral("follow-manually-paused");
inline const QString ONE_SHOT_TERMINAL = QStringLiteral("one-shot-terminal");
inline const QString DUPLICATE = QStringLiteral("duplicate");
inline const QString QUEUED = QStringLiteral("queued");
inline const QString STARTED = QStringLiteral("started");
inline const QString STOPPING = QStringLiteral("stopping");
inline const QString STOPPED = QStringLiteral("stopped");
inline const QString COMPLETED = QStringLiteral("completed");
inline const QString RETRY = QStringLiteral("retry");
inline const QString FAILED = QStringLiteral("failed");
}  // namespace runtime_event_kind

namespace runtime_text {
inline const QString MANUALLY_PAUSED = QStringLiteral("Automatic recording remains paused after a manual stop");
inline const QString DUPLICATE = QStringLiteral("This live stream already has a recording");
inline const QString QUEUED = QStringLiteral("Live recording queued");
inline const QString STARTED = QStringLiteral("Live recording started");
inline const QString STOPPING = QStringLiteral("Live recording is being finalised");
// A stop that had nothing to save (the recording never wrote a byte).
inline const QString STOPPED = QStringLiteral("Live recording stopped");
inline const QString STOPPED_SAVED = QStringLiteral("Live recording stopped and saved");
inline const QString COMPLETED = QStringLiteral("Live recording completed");
inline const QString STOPPED_BY_USER = QStringLiteral("Stopped by user");
inline const QString STOPPED_AT_SHUTDOWN = QStringLiteral("Stopped during application shutdown");
inline const QString RESTARTED = QStringLiteral("Application restarted while recording");
inline const QString SHUTDOWN_TIMEOUT = QStringLiteral("Finalisation timed out during application shutdown");
inline const QString FINALISATION_NOT_STARTED = QStringLiteral("Finalisation could not start: ");
inline const QString COMPLETED_NOT_MOVED = QStringLiteral("Completed recording could not be moved: ");
inline const QString STOPPED_NOT_SAVED = QStringLiteral("Stopped recording could not be saved: ");
// A backend that ends with 0 while the broadcast goes on lost its connection.
inline const QString CONNECTION_DROPPED = QStringLiteral("Live connection dropped while the broadcast is still live");
// A backend that ended with 0 while the platform could not be asked: it may be
// an outage, so the recording keeps trying until its reconnect window closes.
inline const QString CONNECTION_UNCONFIRMED =
    QStringLiteral("Live connection ended and the broadcast could not be checked");
// A recording given up after its reconnect window: what it wrote is saved.
inline const QString PARTIALLY_SAVED = QStringLiteral("Live recording partially saved");
inline const QString PARTIAL_SAVE_PREFIX = QStringLiteral("Partial recording saved after reconnecting gave up: ");
QString reconnecting(int delay_seconds);
}  // namespace runtime_text

struct RuntimeEvent {
  QString kind;
  QString message;
  std::optional<qint64> channel_id;
  std::optional<qint64> follow_id;
  std::optional<qint64> capture_request_id;
  std::optional<qint64> recording_id;
  std::optional<QString> technical_message;

  bool operator==(const RuntimeEvent&) const = default;
};

using RuntimeEvents = std::vector<RuntimeEvent>;

// The event of a follow check: the probe's diagnostic, else its status text.
RuntimeEvent follow_probed_event(const LiveFollow& follow, const LiveProbeResult& probe);
RuntimeEvent follow_paused_event(const LiveFollow& follow);
RuntimeEvent one_shot_terminal_event(const LiveCaptureRequest& capture, const LiveProbeResult& probe);
// "queued" and "duplicate" name the follow or capture that asked.
struct RecordingAsker {
  std::optional<qint64> follow_id;
  std::optional<qint64> capture_request_id;
};
RuntimeEvent queued_event(const LiveRecording& recording, const RecordingAsker& asker);
RuntimeEvent duplicate_event(const LiveRecording& existing, const RecordingAsker& asker);
// Every other event about a recording names the recording's own owner.
RuntimeEvent recording_event(const QString& kind, const QString& message, const LiveRecording& recording,
                             const std::optional<QString>& technical_message = std::nullopt);
// A recording given up at shutdown names only itself.
RuntimeEvent shutdown_timeout_event(qint64 recording_id);

// LIVE → live; OFFLINE and UPCOMING → offline; the rest → error.
FollowStatus follow_status_for(LiveProbeStatus status);
// A capture whose probe found nothing recordable ends offline or error.
CaptureStatus terminal_capture_status_for(LiveProbeStatus status);
// The probe's diagnostic, else its status text.
QString probe_message(const LiveProbeResult& probe);

// Whether a follow's manual pause holds back new recordings at `now`.
bool manual_pause_active(const LiveFollow& follow, double now);

// Which existing recording of a broadcast answers a live probe: the newest
// unfinished one always; unless a new attempt is allowed, also the newest of
// any status but completed (a scheduled check records a broadcast again only
// when its recording ended by itself, never after a stop or an error).
std::optional<LiveRecording> existing_recording_for(const std::optional<LiveRecording>& newest_unfinished,
                                                    const std::optional<LiveRecording>& newest_any,
                                                    bool allow_new_attempt);

// A recording that waits for a slot or for its retry time.
struct PendingCandidate {
  qint64 recording_id = 0;
  RecordingSource source = RecordingSource::follow;
  qint64 priority = NO_PRIORITY;  // the owning follow's current priority
  double created_at = 0;
};

// Follow recordings before one-shots, then priority, creation time and id.
std::vector<qint64> start_order(std::vector<PendingCandidate> candidates);

// Slots left for new recordings; never negative.
int free_slots(int active_count, int max_concurrent_recordings);

// A recording may start now when it is queued, or waits for a retry time that
// has come.
bool ready_to_start(const LiveRecording& recording, double now);

// The run of failures a reconnecting recording is in: it begins at the first
// failure after the output last grew and counts the launches made since.
struct ReconnectSeries {
  double started_at = 0;
  qint64 attempts_before = 0;

  bool operator==(const ReconnectSeries&) const = default;
};

struct ReconnectDecision {
  bool give_up = false;
  int delay_seconds = 0;
  ReconnectSeries series;

  bool operator==(const ReconnectDecision&) const = default;
};

// What a failure at `now` leads to; `launched` tells whether the failed
// attempt had been launched (and counted in `attempt_count`). The window counts
// from the start of the current series (a new one when there is none), so a
// recording that ran for hours before a drop gets the full window again; the
// delay grows with the launches of this series: 2 seconds after a launched
// attempt, 1 second only when the first launch of the series could not start.
ReconnectDecision decide_reconnect(const std::optional<ReconnectSeries>& series, double now, double window_seconds,
                                   qint64 attempt_count, bool launched);

// The backoff entry for a launch count, capped at the last one.
int reconnect_delay(qint64 launches);

}  // namespace velmora
