#include <gtest/gtest.h>

#include "fixed_time.h"
#include "live/live_runtime_rules.h"
#include "support.h"

namespace velmora {
namespace {

using test::T0;

TEST(LiveRuntimeRules, StartOrderPutsFollowsFirstThenPriorityAgeAndId) {
  // Twelve live follows with priorities given out of order, and two one-shots
  // that were queued before all of them.
  std::vector<PendingCandidate> candidates;
  const std::vector<qint64> priorities{7, 3, 12, 1, 9, 5, 11, 2, 10, 4, 8, 6};
  for (size_t i = 0; i < priorities.size(); ++i) {
    candidates.push_back({static_cast<qint64>(100 + i), RecordingSource::follow, priorities[i], T0 + 10});
  }
  candidates.push_back({1, RecordingSource::one_shot, NO_PRIORITY, T0});
  candidates.push_back({2, RecordingSource::one_shot, NO_PRIORITY, T0 - 5});
  // A follow that no longer exists sorts after every existing follow.
  candidates.push_back({50, RecordingSource::follow, NO_PRIORITY, T0});
  // Same priority: the older, then the lower id first.
  candidates.push_back({61, RecordingSource::follow, 3, T0 + 1});
  candidates.push_back({60, RecordingSource::follow, 3, T0 + 1});

  const std::vector<qint64> order = start_order(candidates);
  const std::vector<qint64> expected{103, 107, 60, 61, 101, 109, 105, 111, 100, 110, 104, 108, 106, 102, 50, 2, 1};
  EXPECT_EQ(order, expected);

  // Ten slots: exactly the ten highest priorities get one.
  const std::vector<qint64> first_ten(order.begin(), order.begin() + free_slots(0, 10));
  EXPECT_EQ(first_ten, std::vector<qint64>(expected.begin(), expected.begin() + 10));
}

TEST(LiveRuntimeRules, SlotsAndReadiness) {
  struct Case {
    int active, max, free;
  };
  for (const Case c : {Case{0, 10, 10}, Case{3, 10, 7}, Case{10, 10, 0}, Case{4, 2, 0}, Case{0, 1, 1}}) {
    EXPECT_EQ(free_slots(c.active, c.max), c.free) << c.active << "/" << c.max;
  }
  LiveRecording r;
  r.status = RecordingStatus::queued;
  EXPECT_TRUE(ready_to_start(r, T0));
  r.status = RecordingStatus::retry_wait;
  r.next_retry_at = T0 + 2;
  EXPECT_FALSE(ready_to_start(r, T0 + 1.9));
  EXPECT_TRUE(ready_to_start(r, T0 + 2));
  for (RecordingStatus status : {RecordingStatus::starting, RecordingStatus::recording, RecordingStatus::completed,
                                 RecordingStatus::stopped, RecordingStatus::error}) {
    r.status = status;
    EXPECT_FALSE(ready_to_start(r, T0 + 100)) << to_text(status).toStdString();
  }
}

TEST(LiveRuntimeRules, ReconnectBackoffFollowsTheLaunchesOfTheSeries) {
  // A first launch that never started waits 1 s; after launched attempts 2, 5,
  // 10, 20, 30, then 60 s for good.
  EXPECT_EQ(decide_reconnect(std::nullopt, T0, 300, 0, false).delay_seconds, 1);
  std::optional<ReconnectSeries> series;
  std::vector<int> delays;
  for (qint64 attempt = 1; attempt <= 8; ++attempt) {
    const ReconnectDecision d = decide_reconnect(series, T0 + attempt, 300, attempt, true);
    ASSERT_FALSE(d.give_up);
    delays.push_back(d.delay_seconds);
    series = d.series;
  }
  EXPECT_EQ(delays, (std::vector<int>{2, 5, 10, 20, 30, 60, 60, 60}));
  EXPECT_EQ(series->started_at, T0 + 1);  // the first failure opened the window
}

TEST(LiveRuntimeRules, ReconnectWindowCountsFromTheStartOfTheCurrentSeries) {
  struct Case {
    const char* name;
    std::optional<ReconnectSeries> series;
    double now;
    double window;
    qint64 attempts;
    bool give_up;
    int delay;
  };
  const std::vector<Case> cases{
      // A recording that ran for hours and then dropped starts a fresh window.
      {"first failure after hours of output", std::nullopt, T0 + 36000, 300, 1, false, 2},
      {"inside the window", ReconnectSeries{T0, 0}, T0 + 299, 300, 3, false, 10},
      {"window used up", ReconnectSeries{T0, 0}, T0 + 300, 300, 3, true, 0},
      {"window 0 gives up at once", std::nullopt, T0, 0, 1, true, 0},
      // A later series counts only its own launches.
      {"second series", ReconnectSeries{T0 + 5000, 6}, T0 + 5001, 300, 7, false, 2},
  };
  for (const Case& c : cases) {
    const ReconnectDecision d = decide_reconnect(c.series, c.now, c.window, c.attempts, true);
    EXPECT_EQ(d.give_up, c.give_up) << c.name;
    if (!c.give_up) {
      EXPECT_EQ(d.delay_seconds, c.delay) << c.name;
    }
  }
}

TEST(LiveRuntimeRules, ProbeStatusesMapToFollowAndCaptureStates) {
  struct Case {
    LiveProbeStatus probe;
    FollowStatus follow;
    CaptureStatus capture;
  };
  for (const Case c : {Case{LiveProbeStatus::Live, FollowStatus::live, CaptureStatus::offline},
                       Case{LiveProbeStatus::Offline, FollowStatus::offline, CaptureStatus::offline},
                       Case{LiveProbeStatus::Upcoming, FollowStatus::offline, CaptureStatus::offline},
                       Case{LiveProbeStatus::AuthRequired, FollowStatus::error, CaptureStatus::error},
                       Case{LiveProbeStatus::Unavailable, FollowStatus::error, CaptureStatus::error},
                       Case{LiveProbeStatus::Error, FollowStatus::error, CaptureStatus::error}}) {
    EXPECT_EQ(follow_status_for(c.probe), c.follow) << live_probe_status_text(c.probe).toStdString();
    EXPECT_EQ(terminal_capture_status_for(c.probe), c.capture) << live_probe_status_text(c.probe).toStdString();
  }
}

TEST(LiveRuntimeRules, ManualPauseAndDuplicateBroadcasts) {
  LiveFollow f;
  EXPECT_FALSE(manual_pause_active(f, T0));
  f.manual_pause_until = T0 + 86400;
  EXPECT_TRUE(manual_pause_active(f, T0));
  EXPECT_TRUE(manual_pause_active(f, T0 + 86399));
  EXPECT_FALSE(manual_pause_active(f, T0 + 86400));

  LiveRecording unfinished;
  unfinished.id = 7;
  LiveRecording finished;
  finished.id = 5;
  finished.status = RecordingStatus::stopped;
  // An unfinished recording always answers; a stopped or failed one only a
  // scheduled check; one that ended by itself never (the broadcast is back).
  EXPECT_EQ(existing_recording_for(unfinished, std::nullopt, true)->id, 7);
  EXPECT_EQ(existing_recording_for(unfinished, std::nullopt, false)->id, 7);
  for (RecordingStatus status : {RecordingStatus::stopped, RecordingStatus::error}) {
    finished.status = status;
    EXPECT_EQ(existing_recording_for(std::nullopt, finished, false)->id, 5);
    EXPECT_FALSE(existing_recording_for(std::nullopt, finished, true));
  }
  finished.status = RecordingStatus::completed;
  EXPECT_FALSE(existing_recording_for(std::nullopt, finished, false));
  EXPECT_FALSE(existing_recording_for(std::nullopt, std::nullopt, false));
}

TEST(LiveRuntimeRules, EveryEventKindCarriesItsTextAndIds) {
  LiveFollow follow;
  follow.id = 3;
  follow.channel_id = 9;
  LiveCaptureRequest capture;
  capture.id = 4;
  capture.channel_id = 9;
  LiveRecording recording;
  recording.id = 11;
  recording.channel_id = 9;
  recording.follow_id = 3;
  LiveProbeResult offline;
  offline.status = LiveProbeStatus::Offline;
  LiveProbeResult failing;
  failing.status = LiveProbeStatus::Error;
  failing.diagnostic = QStringLiteral("ERROR: boom");

  struct Case {
    RuntimeEvent event;
    QString kind;
    QString message;
    std::optional<qint64> channel, follow, capture, recording;
  };
  const std::vector<Case> cases{
      {follow_probed_event(follow, offline), "follow-probed", "offline", 9, 3, std::nullopt, std::nullopt},
      {follow_probed_event(follow, failing), "follow-probed", "ERROR: boom", 9, 3, std::nullopt, std::nullopt},
      {follow_paused_event(follow), "follow-manually-paused", "Automatic recording remains paused after a manual stop",
       9, 3, std::nullopt, std::nullopt},
      {one_shot_terminal_event(capture, offline), "one-shot-terminal", "offline", 9, std::nullopt, 4, std::nullopt},
      // "duplicate" and "queued" name who asked, not the recording's owner.
      {duplicate_event(recording, {std::nullopt, 4}), "duplicate", "This live stream already has a recording", 9,
       std::nullopt, 4, 11},
      {queued_event(recording, {3, std::nullopt}), "queued", "Live recording queued", 9, 3, std::nullopt, 11},
      {recording_event(runtime_event_kind::STARTED, runtime_text::STARTED, recording), "started",
       "Live recording started", 9, 3, std::nullopt, 11},
      {recording_event(runtime_event_kind::STOPPING, runtime_text::STOPPING, recording), "stopping",
       "Live recording is being finalised", 9, 3, std::nullopt, 11},
      {recording_event(runtime_event_kind::STOPPED, runtime_text::STOPPED, recording), "stopped",
       "Live recording stopped", 9, 3, std::nullopt, 11},
      {recording_event(runtime_event_kind::STOPPED, runtime_text::STOPPED_SAVED, recording), "stopped",
       "Live recording stopped and saved", 9, 3, std::nullopt, 11},
      {recording_event(runtime_event_kind::COMPLETED, runtime_text::COMPLETED, recording), "completed",
       "Live recording completed", 9, 3, std::nullopt, 11},
      {recording_event(runtime_event_kind::RETRY, runtime_text::reconnecting(5), recording), "retry",
       "Reconnecting in 5 seconds", 9, 3, std::nullopt, 11},
      {recording_event(runtime_event_kind::FAILED, QStringLiteral("x (exit code 1)"), recording), "failed",
       "x (exit code 1)", 9, 3, std::nullopt, 11},
      {shutdown_timeout_event(11), "failed", "Finalisation timed out during application shutdown", std::nullopt,
       std::nullopt, std::nullopt, 11},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.event.kind, c.kind);
    EXPECT_EQ(c.event.message, c.message) << c.kind.toStdString();
    EXPECT_EQ(c.event.channel_id, c.channel) << c.kind.toStdString();
    EXPECT_EQ(c.event.follow_id, c.follow) << c.kind.toStdString();
    EXPECT_EQ(c.event.capture_request_id, c.capture) << c.kind.toStdString();
    EXPECT_EQ(c.event.recording_id, c.recording) << c.kind.toStdString();
    EXPECT_FALSE(c.event.technical_message) << c.kind.toStdString();
  }
}

}  // namespace
}  // namespace velmora
