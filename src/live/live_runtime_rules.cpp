/*
 * Builds the event values reported for follows, captures and recordings, and decides which waiting
 * recording starts next, whether it may start yet and how long a failing one waits. The functions
 * keep no state: they work on their arguments and the constants of the header, and the current
 * time comes in as a parameter. The ReconnectSeries returned by decide_reconnect has to be passed
 * into the next call, because window and backoff span several failures only through it.
 */
#include "live/live_runtime_rules.h"

#include <algorithm>
#include <tuple>

namespace velmora {

QString runtime_text::reconnecting(int delay_seconds) {
  return QStringLiteral("Reconnecting in %1 seconds").arg(delay_seconds);
}

QString probe_message(const LiveProbeResult& probe) {
  // A diagnostic of nothing but whitespace counts as missing; one that is used keeps its
  // surrounding spaces.
  if (probe.diagnostic && !probe.diagnostic->trimmed().isEmpty()) return *probe.diagnostic;
  return live_probe_status_text(probe.status);
}

RuntimeEvent follow_probed_event(const LiveFollow& follow, const LiveProbeResult& probe) {
  RuntimeEvent event;
  event.kind = runtime_event_kind::FOLLOW_PROBED;
  event.message = probe_message(probe);
  event.channel_id = follow.channel_id;
  event.follow_id = follow.id;
  return event;
}

RuntimeEvent follow_paused_event(const LiveFollow& follow) {
  RuntimeEvent event;
  event.kind = runtime_event_kind::FOLLOW_MANUALLY_PAUSED;
  event.message = runtime_text::MANUALLY_PAUSED;
  event.channel_id = follow.channel_id;
  event.follow_id = follow.id;
  return event;
}

RuntimeEvent one_shot_terminal_event(const LiveCaptureRequest& capture, const LiveProbeResult& probe) {
  RuntimeEvent event;
  event.kind = runtime_event_kind::ONE_SHOT_TERMINAL;
  event.message = probe_message(probe);
  event.channel_id = capture.channel_id;
  event.capture_request_id = capture.id;
  return event;
}

namespace {

// The owner ids come from the asker and not from the recording, because a duplicate may have been
// started by another follow or capture than the one now asking.
RuntimeEvent asked_event(const QString& kind, const QString& message, const LiveRecording& recording,
                         const RecordingAsker& asker) {
  RuntimeEvent event;
  event.kind = kind;
  event.message = message;
  event.channel_id = recording.channel_id;
  event.recording_id = recording.id;
  event.follow_id = asker.follow_id;
  event.capture_request_id = asker.capture_request_id;
  return event;
}

}  // namespace

RuntimeEvent queued_event(const LiveRecording& recording, const RecordingAsker& asker) {
  return asked_event(runtime_event_kind::QUEUED, runtime_text::QUEUED, recording, asker);
}

RuntimeEvent duplicate_event(const LiveRecording& existing, const RecordingAsker& asker) {
  return asked_event(runtime_event_kind::DUPLICATE, runtime_text::DUPLICATE, existing, asker);
}

RuntimeEvent recording_event(const QString& kind, const QString& message, const LiveRecording& recording,
                             const std::optional<QString>& technical_message) {
  RuntimeEvent event;
  event.kind = kind;
  event.message = message;
  event.channel_id = recording.channel_id;
  event.recording_id = recording.id;
  event.follow_id = recording.follow_id;
  event.capture_request_id = recording.capture_request_id;
  event.technical_message = technical_message;
  return event;
}

RuntimeEvent shutdown_timeout_event(qint64 recording_id) {
  RuntimeEvent event;
  event.kind = runtime_event_kind::FAILED;
  event.message = runtime_text::SHUTDOWN_TIMEOUT;
  event.recording_id = recording_id;
  return event;
}

FollowStatus follow_status_for(LiveProbeStatus status) {
  switch (status) {
    case LiveProbeStatus::Live:
      return FollowStatus::live;
    case LiveProbeStatus::Offline:
    case LiveProbeStatus::Upcoming:
      return FollowStatus::offline;
    // A status added to the enum later ends up here and marks the follow as failed.
    default:
      return FollowStatus::error;
  }
}

CaptureStatus terminal_capture_status_for(LiveProbeStatus status) {
  switch (status) {
    case LiveProbeStatus::Error:
    case LiveProbeStatus::AuthRequired:
    case LiveProbeStatus::Unavailable:
      return CaptureStatus::error;
    // Live also lands here, so callers have to rule it out first; unlisted statuses give offline,
    // where follow_status_for gives error.
    default:
      return CaptureStatus::offline;
  }
}

bool manual_pause_active(const LiveFollow& follow, double now) {
  // The pause is over at the very second it names. The paused stream's id plays no part, so a new
  // broadcast is held back too.
  return follow.manual_pause_until && now < *follow.manual_pause_until;
}

std::optional<LiveRecording> existing_recording_for(const std::optional<LiveRecording>& newest_unfinished,
                                                    const std::optional<LiveRecording>& newest_any,
                                                    bool allow_new_attempt) {
  // This comes before allow_new_attempt, so even an explicit request gets no second recording
  // beside one that is still unfinished.
  if (newest_unfinished) return newest_unfinished;
  if (allow_new_attempt || !newest_any) return std::nullopt;
  // A recording that ended by itself saw the broadcast end (or gave up while it
  // could not reach it): the broadcast being live again is new footage. A stop
  // or an error holds until the user asks.
  if (newest_any->status == RecordingStatus::completed) return std::nullopt;
  return newest_any;
}

std::vector<qint64> start_order(std::vector<PendingCandidate> candidates) {
  // Lower keys start first. Follows of priority 2 and 1 and an older one-shot give priority 1,
  // priority 2, one-shot. The id makes every key distinct, which keeps the result stable although
  // std::sort is not.
  auto key = [](const PendingCandidate& c) {
    return std::make_tuple(c.source == RecordingSource::follow ? 0 : 1, c.priority, c.created_at, c.recording_id);
  };
  std::sort(candidates.begin(), candidates.end(),
            [&](const PendingCandidate& a, const PendingCandidate& b) { return key(a) < key(b); });
  std::vector<qint64> ids;
  ids.reserve(candidates.size());
  for (const PendingCandidate& c : candidates) ids.push_back(c.recording_id);
  return ids;
}

int free_slots(int active_count, int max_concurrent_recordings) {
  // Lowering the limit while recordings run can make the difference negative: limit 2 with 3
  // active gives 0.
  return std::max(0, max_concurrent_recordings - active_count);
}

bool ready_to_start(const LiveRecording& recording, double now) {
  if (recording.status == RecordingStatus::queued) return true;
  if (recording.status != RecordingStatus::retry_wait) return false;
  // A waiting recording without a retry time may start at once.
  return !recording.next_retry_at || *recording.next_retry_at <= now;
}

int reconnect_delay(qint64 launches) {
  // Launch counts 0, 1 and 2 give 1, 2 and 5 seconds; 6 and above give 60.
  const auto last = static_cast<qint64>(RECONNECT_BACKOFF_SECONDS.size()) - 1;
  return RECONNECT_BACKOFF_SECONDS[static_cast<size_t>(std::clamp<qint64>(launches, 0, last))];
}

ReconnectDecision decide_reconnect(const std::optional<ReconnectSeries>& series, double now, double window_seconds,
                                   qint64 attempt_count, bool launched) {
  ReconnectDecision decision;
  // A new series excludes the failed launch from attempts_before. With attempt_count 4, a launched
  // attempt stores 3 and waits 2 seconds; one that never launched stores 4 and waits 1 second.
  decision.series =
      series.value_or(ReconnectSeries{now, launched ? std::max<qint64>(0, attempt_count - 1) : attempt_count});
  // Reaching the window exactly already gives up, and delay_seconds then stays 0.
  if (now - decision.series.started_at >= window_seconds) {
    decision.give_up = true;
    return decision;
  }
  decision.delay_seconds = reconnect_delay(attempt_count - decision.series.attempts_before);
  return decision;
}

}  // namespace velmora
