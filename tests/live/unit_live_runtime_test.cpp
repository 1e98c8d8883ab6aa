#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "base/errors.h"
#include "live/live_runtime.h"
#include "live_runtime_fixture.h"

namespace velmora {
namespace {

using test::LiveRuntimeFixture;

class LiveRuntimeTest : public ::testing::Test, public LiveRuntimeFixture {
 protected:
  // Runs one pass after moving the clock on.
  RuntimeEvents tick_after(LiveRuntime& runtime, double seconds) {
    clock.advance(seconds);
    return runtime.tick();
  }
  // Two passes: the one that sees the process end and launches ffmpeg, and
  // the one that sees ffmpeg end.
  RuntimeEvents finish(LiveRuntime& runtime) {
    RuntimeEvents events = tick_after(runtime, 1);
    const RuntimeEvents more = tick_after(runtime, 1);
    events.insert(events.end(), more.begin(), more.end());
    return events;
  }
  // Files the finished recordings ended up as, below the output folder.
  QStringList saved_files() const {
    QStringList files;
    QDir root(out());
    for (const QString& platform : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      QDir platform_dir(root.filePath(platform));
      for (const QString& streamer : platform_dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QDir streamer_dir(platform_dir.filePath(streamer));
        for (const QString& file : streamer_dir.entryList(QDir::Files)) files << streamer_dir.filePath(file);
      }
    }
    files.sort();
    return files;
  }
  QStringList temp_files() const { return QDir(temp()).entryList(QDir::Files, QDir::Name); }
  // A followed channel records "one;", drops while live, records "two;" in
  // a second piece, and then the application is killed: only the disk knows
  // the first piece. Gives the recording's id.
  qint64 drop_then_kill(const QString& key) {
    follow(key);
    prober.live(twitch_url(key), key);
    auto before = make_runtime();
    before->tick();
    auto first = launcher.recorders().at(0);
    append(output_of(*first), "one;");
    tick_after(*before, 1);
    first->exit_code = 0;  // a drop while live
    const qint64 id = *tick_after(*before, 1).at(0).recording_id;
    EXPECT_EQ(kinds(tick_after(*before, 2)), QStringList{QStringLiteral("started")});
    append(output_of(*launcher.recorders().at(1)), "two;");
    tick_after(*before, 1);
    return id;
  }
  // A followed channel goes live and its recording writes `bytes`; the
  // recorder is launcher.recorders()[0].
  std::unique_ptr<LiveRuntime> record_live(const QString& key, const QString& stream_id, const QByteArray& bytes) {
    follow(key);
    prober.live(twitch_url(key), stream_id);
    auto runtime = make_runtime();
    runtime->tick();
    append(output_of(*launcher.recorders().at(0)), bytes);
    tick_after(*runtime, 1);
    return runtime;
  }
};

TEST_F(LiveRuntimeTest, TwelveLiveFollowsWithTenSlotsRecordTheTenHighestPrioritiesAndTheNextWhenASlotFrees) {
  std::vector<LiveFollow> follows;
  for (int i = 0; i < 12; ++i) {
    follows.push_back(follow(QStringLiteral("streamer%1").arg(i)));
    prober.live(twitch_url(QStringLiteral("streamer%1").arg(i)), QStringLiteral("b%1").arg(i));
  }
  // Priorities reversed: the last created follow is the most important.
  std::vector<qint64> order;
  for (auto it = follows.rbegin(); it != follows.rend(); ++it) order.push_back(it->id);
  store.reorder_follows(order, clock.now());

  auto runtime = make_runtime(10);
  const RuntimeEvents events = runtime->tick();
  EXPECT_EQ(events.size(), 12u * 2 + 10);  // probed + queued each, 10 started
  ASSERT_EQ(runtime->active_count(), 10);
  std::set<qint64> recording_follows;
  for (qint64 id : runtime->active_recording_ids()) recording_follows.insert(*store.get_recording(id).follow_id);
  EXPECT_FALSE(recording_follows.count(follows[0].id));
  EXPECT_FALSE(recording_follows.count(follows[1].id));
  EXPECT_EQ(power.total(), 10);

  // The limit is read on every pass: lowered to 9 nothing new starts when one ends.
  runtime->set_max_concurrent_recordings(9);
  auto running = launcher.recorders();
  append(output_of(*running[0]), "data");
  running[0]->exit_code = 0;  // the broadcast ended (the probe says offline now)
  prober.offline(twitch_url(QStringLiteral("streamer11")));
  finish(*runtime);
  EXPECT_EQ(runtime->active_count(), 9);
  EXPECT_EQ(launcher.recorders().size(), 10u);

  // Back to 10: the follow with priority 11 takes the slot, not priority 12.
  runtime->set_max_concurrent_recordings(10);
  const RuntimeEvents next = tick_after(*runtime, 1);
  ASSERT_NE(find(next, QStringLiteral("started")), nullptr);
  EXPECT_EQ(find(next, QStringLiteral("started"))->follow_id, follows[1].id);
  EXPECT_THROW(runtime->set_max_concurrent_recordings(0), InvalidArgument);

  // Priority 2 drops: during its 2 s reconnect pause its slot waits for it
  // instead of going to priority 12, which is still queued.
  running[1]->exit_code = 0;
  const RuntimeEvents dropped = tick_after(*runtime, 1);
  ASSERT_NE(find(dropped, QStringLiteral("retry")), nullptr);
  EXPECT_EQ(find(dropped, QStringLiteral("retry"))->follow_id, follows[10].id);
  EXPECT_EQ(find(dropped, QStringLiteral("started")), nullptr);
  EXPECT_EQ(find(tick_after(*runtime, 1), QStringLiteral("started")), nullptr);
  const RuntimeEvents back = tick_after(*runtime, 1);
  ASSERT_NE(find(back, QStringLiteral("started")), nullptr);
  EXPECT_EQ(find(back, QStringLiteral("started"))->follow_id, follows[10].id);
  EXPECT_EQ(runtime->active_count(), 10);
}

TEST_F(LiveRuntimeTest, AFollowRecordingStartsBeforeAnEarlierOneShotAndUserReorderingTakesTheNextSlot) {
  const LiveCaptureRequest one_shot = capture(QStringLiteral("single"));
  prober.live(twitch_url(QStringLiteral("single")), QStringLiteral("s"));
  auto runtime = make_runtime(2);
  runtime->probe_capture_now(one_shot.id);  // takes a slot at once
  ASSERT_EQ(runtime->active_count(), 1);

  clock.advance(5);
  const LiveFollow a = follow(QStringLiteral("a"));
  const LiveFollow b = follow(QStringLiteral("b"));
  const LiveFollow c = follow(QStringLiteral("c"));
  for (const QString& key : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}) {
    prober.live(twitch_url(key), key + QStringLiteral("-1"));
  }
  runtime->tick();
  ASSERT_EQ(runtime->active_count(), 2);  // a (priority 1) took the second slot
  // The user moves c to the top while both run; when a slot frees, c gets it.
  store.reorder_follows({c.id, a.id, b.id}, clock.now());
  auto capture_process = launcher.recorders()[0];
  append(output_of(*capture_process), "x");
  capture_process->exit_code = 0;
  prober.offline(twitch_url(QStringLiteral("single")));
  const RuntimeEvents events = finish(*runtime);
  const RuntimeEvent* started = find(events, QStringLiteral("started"));
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->follow_id, c.id);
}

TEST_F(LiveRuntimeTest, ExitZeroWhileStillLiveIsADropThatContinuesInANewPieceAndEndsAsOneFile) {
  const QString url = twitch_url(QStringLiteral("drop"));
  auto runtime = record_live(QStringLiteral("drop"), QStringLiteral("b1"), "piece-one;");
  auto first = launcher.recorders().at(0);
  const QString working = output_of(*first);
  first->exit_code = 0;  // connection dropped, the broadcast goes on

  RuntimeEvents events = tick_after(*runtime, 1);
  ASSERT_EQ(kinds(events), QStringList{QStringLiteral("retry")});
  EXPECT_EQ(events[0].message, QStringLiteral("Reconnecting in 2 seconds"));
  const qint64 id = *events[0].recording_id;
  EXPECT_EQ(store.get_recording(id).status, RecordingStatus::retry_wait);
  EXPECT_EQ(store.get_recording(id).last_error, runtime_text::CONNECTION_DROPPED);

  events = tick_after(*runtime, 2);
  ASSERT_EQ(kinds(events), QStringList{QStringLiteral("started")});
  auto second = launcher.recorders().at(1);
  // The second attempt writes the same name again; the first piece was moved
  // aside first and is never overwritten.
  EXPECT_EQ(output_of(*second), working);
  EXPECT_FALSE(QFileInfo::exists(working));
  ASSERT_EQ(runtime->pieces_of(id).size(), 1);
  EXPECT_EQ(read(runtime->pieces_of(id)[0]), QByteArray("piece-one;"));

  append(working, "piece-two");
  tick_after(*runtime, 1);
  second->exit_code = 0;
  prober.offline(url);  // this time the broadcast is over
  events = finish(*runtime);
  ASSERT_EQ(kinds(events), QStringList{QStringLiteral("completed")});
  // Both pieces joined in order into the one finished file.
  ASSERT_EQ(launcher.ffmpegs().size(), 1u);
  EXPECT_TRUE(launcher.ffmpegs()[0]->command.contains(QStringLiteral("concat")));
  const LiveRecording done = store.get_recording(id);
  EXPECT_EQ(done.status, RecordingStatus::completed);
  ASSERT_EQ(saved_files(), QStringList{*done.destination});
  EXPECT_EQ(read(*done.destination), QByteArray("piece-one;piece-two"));
  EXPECT_TRUE(temp_files().isEmpty()) << temp_files().join(u',').toStdString();
  EXPECT_EQ(power.total(), 0);
}

// A recording of three connections whose middle piece holds no media: ffmpeg
// would stop at it and still succeed. It is left out of the join and kept;
// the pieces on both sides of it end up in the file.
TEST_F(LiveRuntimeTest, AnUnreadablePieceIsLeftOutOfTheJoinKeptAndNamedWhileTheOthersAreSaved) {
  follow(QStringLiteral("torn"));
  const QString url = twitch_url(QStringLiteral("torn"));
  prober.live(url, QStringLiteral("t1"));
  auto runtime = make_runtime();
  runtime->tick();
  const QString working = output_of(*launcher.recorders().at(0));
  const QByteArray pieces[] = {"one;", "unreadable", "three"};
  for (size_t i = 0; i < 3; ++i) {
    auto process = launcher.recorders().at(i);
    append(working, pieces[i]);
    tick_after(*runtime, 1);
    process->exit_code = 0;
    if (i < 2) {
      ASSERT_NE(find(tick_after(*runtime, 1), QStringLiteral("retry")), nullptr);
      ASSERT_NE(find(tick_after(*runtime, 10), QStringLiteral("started")), nullptr);
    }
  }
  const qint64 id = store.list_recordings()[0].id;
  const QStringList kept = runtime->pieces_of(id).mid(1, 1);
  ASSERT_EQ(kept.size(), 1);
  prober.offline(url);
  const RuntimeEvents events = finish(*runtime);

  const RuntimeEvent* completed = find(events, QStringLiteral("completed"));
  ASSERT_NE(completed, nullptr);
  EXPECT_TRUE(completed->message.contains(QDir::toNativeSeparators(kept[0]))) << completed->message.toStdString();
  const LiveRecording done = store.get_recording(id);
  EXPECT_EQ(done.status, RecordingStatus::completed);
  EXPECT_EQ(read(*done.destination), QByteArray("one;three"));
  ASSERT_TRUE(done.last_error);
  EXPECT_TRUE(done.last_error->contains(QStringLiteral("Unreadable pieces were left out and kept")));
  EXPECT_TRUE(done.last_error->contains(QDir::toNativeSeparators(kept[0])));
  // Only the unreadable piece stays; the joined ones went once the file was verified.
  EXPECT_EQ(temp_files(), QStringList{QFileInfo(kept[0]).fileName()});
  EXPECT_EQ(read(kept[0]), QByteArray("unreadable"));
  EXPECT_EQ(power.total(), 0);
}

// ffmpeg ends with 0 but its join holds only the first piece: the file is
// saved as it is, every piece stays, and the recording says so instead of
// calling itself completed or recording the ended broadcast again.
TEST_F(LiveRuntimeTest, AJoinThatCannotBeVerifiedIsSavedKeepsEveryPieceAndSaysSo) {
  const QString url = twitch_url(QStringLiteral("short"));
  auto runtime = record_live(QStringLiteral("short"), QStringLiteral("s1"), "one;");
  auto first = launcher.recorders().at(0);
  const QString working = output_of(*first);
  first->exit_code = 0;
  ASSERT_NE(find(tick_after(*runtime, 1), QStringLiteral("retry")), nullptr);
  ASSERT_NE(find(tick_after(*runtime, 10), QStringLiteral("started")), nullptr);
  auto second = launcher.recorders().at(1);
  append(working, "two;three");
  tick_after(*runtime, 1);
  second->exit_code = 0;
  prober.offline(url);
  launcher.ffmpeg_joins = 1;
  const RuntimeEvents events = finish(*runtime);

  const RuntimeEvent* failed = find(events, QStringLiteral("failed"));
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->message.contains(QStringLiteral("could not be verified (the result lasts 4.0 s of 13.0 s)")))
      << failed->message.toStdString();
  const qint64 id = store.list_recordings()[0].id;
  const LiveRecording done = store.get_recording(id);
  EXPECT_EQ(done.status, RecordingStatus::error);
  EXPECT_EQ(done.last_error, failed->message);
  EXPECT_TRUE(done.last_error->contains(QStringLiteral("every piece was kept")));
  EXPECT_EQ(read(*done.destination), QByteArray("one;"));
  const QStringList left = temp_files();
  ASSERT_EQ(left.size(), 2) << left.join(u',').toStdString();
  for (const QString& name : left) EXPECT_TRUE(failed->message.contains(name)) << name.toStdString();
  QByteArray kept;
  for (const QString& name : left) kept += read(QDir(temp()).filePath(name));
  EXPECT_EQ(kept.size(), QByteArray("one;two;three").size());
  // Not a reconnect: nothing records the ended broadcast again.
  tick_after(*runtime, 30);
  EXPECT_EQ(launcher.recorders().size(), 2u);
  EXPECT_EQ(power.total(), 0);
}

TEST_F(LiveRuntimeTest, AFailureAfterHoursReconnectsForTheWholeWindowThenSavesWhatWasRecordedAsPartial) {
  follow(QStringLiteral("long"));
  prober.live(twitch_url(QStringLiteral("long")), QStringLiteral("b"));
  auto runtime = make_runtime(2, 300);
  runtime->tick();
  auto process = launcher.recorders().at(0);
  for (int hour = 0; hour < 3; ++hour) {
    append(output_of(*process), "more");
    tick_after(*runtime, 3600);
  }
  process->lines << QStringLiteral("error: Read timeout");
  process->exit_code = 1;
  RuntimeEvents events = tick_after(*runtime, 1);
  ASSERT_EQ(kinds(events), QStringList{QStringLiteral("retry")});
  const qint64 id = *events[0].recording_id;

  // Without output every attempt fails; the delays grow until 300 s after the
  // first failure of this run.
  QStringList retries;
  RuntimeEvents ending;
  double ended_at = 0;
  const double first_failure = clock.now();
  for (int round = 0; round < 40 && ending.empty(); ++round) {
    events = tick_after(*runtime, 1);
    for (const auto& p : launcher.recorders()) {
      if (!p->exit_code) {
        p->lines << QStringLiteral("error: Read timeout");
        p->exit_code = 1;
      }
    }
    for (int pass = 0; pass < 2 && ending.empty(); ++pass) {
      for (const RuntimeEvent& e : tick_after(*runtime, 0)) {
        if (e.kind == QStringLiteral("retry")) retries << e.message;
        if (e.kind == QStringLiteral("completed") || e.kind == QStringLiteral("failed")) ending.push_back(e);
      }
      if (!ending.empty() || runtime->active_count() > 0) ended_at = ended_at ? ended_at : clock.now();
    }
    const LiveRecording r = store.get_recording(id);
    if (r.next_retry_at && r.status == RecordingStatus::retry_wait) clock.set(*r.next_retry_at - 1);
  }
  EXPECT_EQ(retries.mid(0, 5),
            (QStringList{QStringLiteral("Reconnecting in 5 seconds"), QStringLiteral("Reconnecting in 10 seconds"),
                         QStringLiteral("Reconnecting in 20 seconds"), QStringLiteral("Reconnecting in 30 seconds"),
                         QStringLiteral("Reconnecting in 60 seconds")}));
  ASSERT_EQ(kinds(ending), QStringList{QStringLiteral("completed")});
  EXPECT_GE(ended_at - first_failure, 300);
  EXPECT_LT(ended_at - first_failure, 370);
  // Giving up saves the hours that were recorded and says it is partial.
  EXPECT_EQ(ending[0].message, QStringLiteral("Live recording partially saved"));
  EXPECT_EQ(ending[0].technical_message, QStringLiteral("error: Read timeout (exit code 1)"));
  const LiveRecording saved = store.get_recording(id);
  EXPECT_EQ(saved.status, RecordingStatus::completed);
  EXPECT_EQ(saved.last_error,
            QStringLiteral("Partial recording saved after reconnecting gave up: error: Read timeout (exit code 1)"));
  ASSERT_EQ(saved_files(), QStringList{*saved.destination});
  EXPECT_EQ(read(*saved.destination), QByteArray("moremoremore"));
  EXPECT_TRUE(temp_files().isEmpty()) << temp_files().join(u',').toStdString();
  EXPECT_EQ(power.total(), 0);
}

// The platform cannot be reached when the recorder ends: that is an outage,
// not the end of the broadcast. The recording reconnects through it and
// records the broadcast when it is back, into one file.
TEST_F(LiveRuntimeTest, AnExitWhileThePlatformCannotBeReachedReconnectsAndRecordsTheReturningBroadcast) {
  const QString url = twitch_url(QStringLiteral("outage"));
  auto runtime = record_live(QStringLiteral("outage"), QStringLiteral("o"), "before;");
  auto first = launcher.recorders().at(0);
  const QString working = output_of(*first);
  prober.unreachable(url);
  first->exit_code = 0;
  RuntimeEvents events = tick_after(*runtime, 1);
  ASSERT_EQ(kinds(events), QStringList{QStringLiteral("retry")});
  const qint64 id = *events[0].recording_id;
  EXPECT_EQ(store.get_recording(id).last_error, runtime_text::CONNECTION_UNCONFIRMED);

  // During the outage the next attempt fails too, and is retried.
  events = tick_after(*runtime, 2);
  ASSERT_EQ(kinds(events), QStringList{QStringLiteral("started")});
  launcher.recorders().at(1)->exit_code = 1;
  EXPECT_EQ(kinds(tick_after(*runtime, 1)), QStringList{QStringLiteral("retry")});

  prober.live(url, QStringLiteral("o"));
  events = tick_after(*runtime, 5);
  ASSERT_EQ(kinds(events), QStringList{QStringLiteral("started")});
  auto back = launcher.recorders().at(2);
  append(output_of(*back), "after");
  tick_after(*runtime, 1);
  back->exit_code = 0;
  prober.offline(url);
  events = finish(*runtime);
  ASSERT_EQ(kinds(events), QStringList{QStringLiteral("completed")});
  EXPECT_EQ(events[0].message, QStringLiteral("Live recording completed"));
  EXPECT_EQ(read(*store.get_recording(id).destination), QByteArray("before;after"));
  EXPECT_TRUE(temp_files().isEmpty()) << temp_files().join(u',').toStdString();
}

TEST_F(LiveRuntimeTest, WindowZeroFailsAtTheFirstFailureAndALaunchErrorIsRetriedFirst) {
  follow(QStringLiteral("zero"));
  prober.live(twitch_url(QStringLiteral("zero")), QStringLiteral("b"));
  launcher.start_error = QStringLiteral("Live recording backend is missing: /opt/velmora");
  auto runtime = make_runtime(2, 0);
  const RuntimeEvents events = runtime->tick();
  const RuntimeEvent* failed = find(events, QStringLiteral("failed"));
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->message, QStringLiteral("Live recording backend is missing: /opt/velmora"));
  EXPECT_EQ(runtime->pending_recording_ids().size(), 0u);

  follow(QStringLiteral("one"));
  prober.live(twitch_url(QStringLiteral("one")), QStringLiteral("c"));
  auto patient = make_runtime(2, 300);
  clock.advance(120);
  const RuntimeEvents patient_events = patient->tick();
  const RuntimeEvent* retry = find(patient_events, QStringLiteral("retry"));
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->message, QStringLiteral("Reconnecting in 1 seconds"));
}

TEST_F(LiveRuntimeTest, StoppingAWaitingRecordingSavesWhatEarlierAttemptsWroteOrSaysNothingWasSaved) {
  for (const QString& key : {QStringLiteral("wait"), QStringLiteral("other"), QStringLiteral("never")}) {
    follow(key);
    prober.live(twitch_url(key), key);
  }
  auto runtime = make_runtime(1);
  runtime->tick();
  auto process = launcher.recorders().at(0);
  append(output_of(*process), "captured");
  tick_after(*runtime, 1);
  // "wait" goes to retry_wait with a non-empty working file and keeps its
  // slot; "other" and "never" stay queued.
  process->exit_code = 1;
  tick_after(*runtime, 0.5);
  const qint64 waiting_id = store.list_recordings()[0].id;
  const qint64 queued_id = store.list_recordings()[2].id;
  ASSERT_EQ(store.get_recording(waiting_id).status, RecordingStatus::retry_wait);
  ASSERT_EQ(store.get_recording(queued_id).status, RecordingStatus::queued);

  RuntimeEvents events = runtime->stop_recording(waiting_id);
  EXPECT_EQ(kinds(events), QStringList{QStringLiteral("stopping")});
  EXPECT_EQ(launcher.ffmpegs().size(), 1u);  // finalised like a running recording
  events = tick_after(*runtime, 0);
  // Saved, and its slot goes to the next in line.
  EXPECT_EQ(kinds(events), (QStringList{QStringLiteral("stopped"), QStringLiteral("started")}));
  EXPECT_EQ(events.front().message, QStringLiteral("Live recording stopped and saved"));
  const LiveRecording saved = store.get_recording(waiting_id);
  EXPECT_EQ(saved.status, RecordingStatus::stopped);
  EXPECT_EQ(saved.last_error, QStringLiteral("Stopped by user"));
  ASSERT_TRUE(saved.destination);
  EXPECT_EQ(read(*saved.destination), QByteArray("captured"));

  // Never launched: nothing to save, and the event says so.
  events = runtime->stop_recording(queued_id);
  ASSERT_EQ(kinds(events), QStringList{QStringLiteral("stopped")});
  EXPECT_EQ(events[0].message, QStringLiteral("Live recording stopped"));
  EXPECT_EQ(saved_files(), QStringList{*saved.destination});
  EXPECT_EQ(runtime->active_count(), 1);  // "other" goes on
  EXPECT_EQ(power.total(), 1);
}

TEST_F(LiveRuntimeTest, AStopDuringFinalisationIsOnlyNotedAndTheFileIsSaved) {
  follow(QStringLiteral("fin"));
  prober.live(twitch_url(QStringLiteral("fin")), QStringLiteral("f"));
  auto runtime = make_runtime();
  runtime->tick();
  auto process = launcher.recorders().at(0);
  append(output_of(*process), "whole broadcast");
  launcher.ffmpeg_hangs = true;
  process->exit_code = 0;
  prober.offline(twitch_url(QStringLiteral("fin")));
  tick_after(*runtime, 1);
  ASSERT_EQ(launcher.ffmpegs().size(), 1u);
  auto ffmpeg = launcher.ffmpegs()[0];
  const qint64 id = store.list_recordings()[0].id;

  const RuntimeEvents events = runtime->stop_recording(id);
  EXPECT_EQ(kinds(events), QStringList{QStringLiteral("stopping")});
  EXPECT_FALSE(ffmpeg->terminated);
  EXPECT_EQ(runtime->active_count(), 1);  // still occupies its slot

  // ffmpeg finishes its work: the recording completes as the broadcast did.
  append(ffmpeg->output(), "whole broadcast");
  ffmpeg->exit_code = 0;
  EXPECT_EQ(kinds(tick_after(*runtime, 1)), QStringList{QStringLiteral("completed")});
  EXPECT_EQ(read(*store.get_recording(id).destination), QByteArray("whole broadcast"));
}

TEST_F(LiveRuntimeTest, AUserStopFinalisesSavesPausesTheFollowAndCheckNowRecordsAgainWithoutOverwriting) {
  const LiveFollow f = follow(QStringLiteral("pause"));
  const QString url = twitch_url(QStringLiteral("pause"));
  prober.live(url, QStringLiteral("p"));
  auto runtime = make_runtime();
  runtime->tick();
  auto process = launcher.recorders().at(0);
  append(output_of(*process), "first attempt");
  tick_after(*runtime, 1);
  const qint64 first_id = store.list_recordings()[0].id;

  EXPECT_EQ(kinds(runtime->stop_recording(first_id)), QStringList{QStringLiteral("stopping")});
  EXPECT_TRUE(process->terminated);
  RuntimeEvents events = finish(*runtime);
  ASSERT_EQ(kinds(events), QStringList{QStringLiteral("stopped")});
  EXPECT_EQ(events[0].message, QStringLiteral("Live recording stopped and saved"));
  const QString first_file = *store.get_recording(first_id).destination;
  EXPECT_EQ(read(first_file), QByteArray("first attempt"));
  EXPECT_TRUE(store.get_follow(f.id).manual_pause_until);

  // The scheduled check respects the pause and records nothing.
  events = tick_after(*runtime, 60);
  EXPECT_EQ(kinds(events), (QStringList{QStringLiteral("follow-probed"), QStringLiteral("follow-manually-paused")}));
  // "Check now" clears it and records the same broadcast as a new attempt.
  events = runtime->probe_follow_now(f.id);
  EXPECT_EQ(kinds(events),
            (QStringList{QStringLiteral("follow-probed"), QStringLiteral("queued"), QStringLiteral("started")}));
  auto again = launcher.recorders().at(1);
  append(output_of(*again), "second attempt");
  again->exit_code = 0;
  prober.offline(url);
  events = finish(*runtime);
  ASSERT_EQ(kinds(events), QStringList{QStringLiteral("completed")});
  // The earlier finished file keeps its name and content.
  EXPECT_EQ(read(first_file), QByteArray("first attempt"));
  const QString second_file = *store.get_recording(*events[0].recording_id).destination;
  EXPECT_NE(second_file, first_file);
  EXPECT_EQ(read(second_file), QByteArray("second attempt"));

  // That recording ended by itself: when a scheduled check finds the same
  // broadcast live again, it is recorded again, into a third file.
  store.clear_follow_manual_pause(f.id, clock.now());
  prober.live(url, QStringLiteral("p"));
  events = tick_after(*runtime, 60);
  EXPECT_EQ(kinds(events),
            (QStringList{QStringLiteral("follow-probed"), QStringLiteral("queued"), QStringLiteral("started")}));
  // A user stop holds: its broadcast is not recorded again by a scheduled check.
  runtime->stop_recording(*events[1].recording_id);
  finish(*runtime);
  store.clear_follow_manual_pause(f.id, clock.now());
  events = tick_after(*runtime, 60);
  EXPECT_EQ(kinds(events), (QStringList{QStringLiteral("follow-probed"), QStringLiteral("duplicate")}));
}

TEST_F(LiveRuntimeTest, TheStopRequestIsCheckedBetweenProbesAndNothingLaunchesOnceItIsSet) {
  for (const QString& key : {QStringLiteral("s1"), QStringLiteral("s2"), QStringLiteral("s3")}) {
    follow(key);
    prober.live(twitch_url(key), key);
  }
  prober.on_probe = [this](const QString&) { stop.set(); };  // closing begins during the first probe
  auto runtime = make_runtime(3);
  runtime->tick();
  EXPECT_EQ(prober.calls, 1);
  EXPECT_TRUE(launcher.processes.empty());
}

TEST_F(LiveRuntimeTest, AFollowDeletedDuringAPassIsForgottenAndThePassGoesOn) {
  const LiveFollow a = follow(QStringLiteral("a"));
  const LiveFollow b = follow(QStringLiteral("b"));
  const LiveFollow c = follow(QStringLiteral("c"));
  prober.live(twitch_url(QStringLiteral("c")), QStringLiteral("c1"));
  prober.on_probe = [&](const QString& url) {
    if (url == twitch_url(QStringLiteral("a"))) store.delete_follow(b.id);
  };
  auto runtime = make_runtime();
  RuntimeEvents events;
  ASSERT_NO_THROW(events = runtime->tick());
  EXPECT_EQ(prober.probed, (QStringList{twitch_url(QStringLiteral("a")), twitch_url(QStringLiteral("c"))}));
  EXPECT_NE(find(events, QStringLiteral("started")), nullptr);
  (void)a;
  (void)c;
}

TEST_F(LiveRuntimeTest, RemovingAFollowStopsAndSavesItsRunningRecordingFirst) {
  const LiveFollow f = follow(QStringLiteral("gone"));
  prober.live(twitch_url(QStringLiteral("gone")), QStringLiteral("g"));
  auto runtime = make_runtime();
  runtime->tick();
  auto process = launcher.recorders().at(0);
  append(output_of(*process), "keep me");
  tick_after(*runtime, 1);
  const qint64 id = store.list_recordings()[0].id;

  bool deleted = false;
  const RuntimeEvents events = runtime->remove_follow(f.id, &deleted);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(kinds(events), QStringList{QStringLiteral("stopping")});
  EXPECT_TRUE(process->terminated);
  EXPECT_THROW(store.get_follow(f.id), NotFound);

  const RuntimeEvents later = finish(*runtime);
  ASSERT_EQ(kinds(later), QStringList{QStringLiteral("stopped")});
  EXPECT_EQ(later[0].follow_id, std::nullopt);  // the owner is gone
  const LiveRecording saved = store.get_recording(id);
  EXPECT_EQ(saved.status, RecordingStatus::stopped);
  EXPECT_EQ(saved.last_error, QStringLiteral("Stopped by user"));
  EXPECT_EQ(read(*saved.destination), QByteArray("keep me"));
  EXPECT_EQ(runtime->active_count(), 0);
}

TEST_F(LiveRuntimeTest, StopAllSavesWithoutPausingAndGivesUpOnFinalisationsThatOutlastTheWait) {
  const LiveFollow quick = follow(QStringLiteral("quick"));
  follow(QStringLiteral("slow"));
  prober.live(twitch_url(QStringLiteral("quick")), QStringLiteral("q"));
  prober.live(twitch_url(QStringLiteral("slow")), QStringLiteral("s"));
  auto runtime = make_runtime(2);
  runtime->tick();
  auto processes = launcher.recorders();
  append(output_of(*processes[0]), "quick data");
  append(output_of(*processes[1]), "slow data");
  processes[1]->exit_on_terminate = std::nullopt;  // ignores the request to end
  tick_after(*runtime, 1);

  const RuntimeEvents events = runtime->stop_all();
  const qint64 quick_id = store.list_recordings()[0].id;
  const qint64 slow_id = store.list_recordings()[1].id;
  const LiveRecording saved = store.get_recording(quick_id);
  EXPECT_EQ(saved.status, RecordingStatus::stopped);
  EXPECT_EQ(saved.last_error, QStringLiteral("Stopped during application shutdown"));
  EXPECT_EQ(read(*saved.destination), QByteArray("quick data"));
  EXPECT_FALSE(store.get_follow(quick.id).manual_pause_until);
  const LiveRecording given_up = store.get_recording(slow_id);
  EXPECT_EQ(given_up.status, RecordingStatus::interrupted);
  EXPECT_EQ(given_up.last_error, QStringLiteral("Finalisation timed out during application shutdown"));
  EXPECT_EQ(events.back(), shutdown_timeout_event(slow_id));
  // Its data stays in the working folder.
  EXPECT_EQ(read(output_of(*processes[1])), QByteArray("slow data"));
  EXPECT_EQ(runtime->active_count(), 0);
  EXPECT_EQ(power.total(), 0);

  // The next start finishes and saves it as the stop at closing would have,
  // without recording the broadcast again.
  runtime.reset();
  auto next = make_runtime(2);
  EXPECT_EQ(kinds(next->start(false)), QStringList{QStringLiteral("stopping")});
  EXPECT_EQ(kinds(tick_after(*next, 0)), QStringList{QStringLiteral("stopped")});
  const LiveRecording finished = store.get_recording(slow_id);
  EXPECT_EQ(finished.status, RecordingStatus::stopped);
  EXPECT_EQ(finished.last_error, QStringLiteral("Stopped during application shutdown"));
  EXPECT_EQ(read(*finished.destination), QByteArray("slow data"));
  EXPECT_EQ(launcher.recorders().size(), 2u);
}

TEST_F(LiveRuntimeTest, AfterACrashTheRecordingResumesKeepsItsDestinationAndTheOldFileBecomesAPiece) {
  follow(QStringLiteral("crash"));
  const QString url = twitch_url(QStringLiteral("crash"));
  prober.live(url, QStringLiteral("c"));
  QString working;
  qint64 id = 0;
  QString destination;
  {
    auto before = make_runtime();
    before->tick();
    working = output_of(*launcher.recorders().at(0));
    append(working, "before crash;");
    tick_after(*before, 1);
    id = store.list_recordings()[0].id;
    destination = *store.get_recording(id).destination;
    // The process was killed with the application; the store still says recording.
  }
  clock.advance(3600);
  auto after = make_runtime();
  const RuntimeEvents events = after->start(false);
  EXPECT_EQ(kinds(events), QStringList{QStringLiteral("started")});
  EXPECT_EQ(store.get_recording(id).destination, destination);
  ASSERT_EQ(after->pieces_of(id).size(), 1);
  EXPECT_EQ(read(after->pieces_of(id)[0]), QByteArray("before crash;"));

  append(working, "after restart");
  launcher.recorders().at(1)->exit_code = 0;
  prober.offline(url);
  EXPECT_NE(find(finish(*after), QStringLiteral("completed")), nullptr);
  EXPECT_EQ(read(*store.get_recording(id).destination), QByteArray("before crash;after restart"));
}

// Where no end mark comes, a recorder ends with a read timeout once the
// stream stops. When the platform says the broadcast is over, that is its end;
// with nothing recorded it is a failure as before.
TEST_F(LiveRuntimeTest, ARecorderThatFailsAfterTheBroadcastEndedHasRecordedItToItsEnd) {
  const QString url = twitch_url(QStringLiteral("timeout"));
  auto runtime = record_live(QStringLiteral("timeout"), QStringLiteral("t"), "all of it");
  auto recorder = launcher.recorders().at(0);
  prober.offline(url);
  recorder->lines << QStringLiteral("error: Error when reading from stream: Read timeout, exiting");
  recorder->exit_code = 1;
  const RuntimeEvents events = finish(*runtime);
  ASSERT_EQ(kinds(events), QStringList{QStringLiteral("completed")});
  EXPECT_EQ(read(*store.get_recording(*events[0].recording_id).destination), QByteArray("all of it"));

  follow(QStringLiteral("empty"));
  prober.live(twitch_url(QStringLiteral("empty")), QStringLiteral("e"));
  tick_after(*runtime, 60);
  auto empty = launcher.recorders().at(1);
  prober.offline(twitch_url(QStringLiteral("empty")));
  empty->exit_code = 1;
  EXPECT_EQ(kinds(tick_after(*runtime, 1)), QStringList{QStringLiteral("retry")});
}

// A drop, then the application is killed: the first piece is known only from
// the disk at the next start, and still ends up in the file.
TEST_F(LiveRuntimeTest, AfterADropAndACrashEveryEarlierPieceIsFoundOnDiskAndJoined) {
  const QString url = twitch_url(QStringLiteral("twice"));
  const qint64 id = drop_then_kill(QStringLiteral("twice"));
  auto after = make_runtime();
  ASSERT_EQ(kinds(after->start(false)), QStringList{QStringLiteral("started")});
  ASSERT_EQ(after->pieces_of(id).size(), 2);
  auto third = launcher.recorders().at(2);
  append(output_of(*third), "three");
  third->exit_code = 0;
  prober.offline(url);
  EXPECT_NE(find(finish(*after), QStringLiteral("completed")), nullptr);
  EXPECT_EQ(read(*store.get_recording(id).destination), QByteArray("one;two;three"));
  EXPECT_TRUE(temp_files().isEmpty()) << temp_files().join(u',').toStdString();
}

// Earlier versions kept the working files in the folder the queue cleans up:
// after an update the next start takes an unfinished recording's files, with
// the pieces set aside, into its own folder and continues from there.
TEST_F(LiveRuntimeTest, AnUpdateMovesUnfinishedRecordingsWorkingFilesIntoTheLiveWorkingFolder) {
  const QString url = twitch_url(QStringLiteral("moved"));
  const qint64 id = drop_then_kill(QStringLiteral("moved"));
  ASSERT_EQ(temp_files().size(), 2);
  auto after = make_runtime();
  const QString own = temp() + QStringLiteral("/Live");
  after->set_temporary_directory(own);
  EXPECT_EQ(after->adopt_working_files(temp()), 2);
  EXPECT_TRUE(temp_files().isEmpty()) << temp_files().join(u',').toStdString();
  ASSERT_EQ(kinds(after->start(false)), QStringList{QStringLiteral("started")});
  ASSERT_EQ(after->pieces_of(id).size(), 2);
  EXPECT_TRUE(after->pieces_of(id)[0].startsWith(own)) << after->pieces_of(id)[0].toStdString();
  auto third = launcher.recorders().at(2);
  EXPECT_TRUE(output_of(*third).startsWith(own));
  append(output_of(*third), "three");
  third->exit_code = 0;
  prober.offline(url);
  EXPECT_NE(find(finish(*after), QStringLiteral("completed")), nullptr);
  EXPECT_EQ(read(*store.get_recording(id).destination), QByteArray("one;two;three"));
}

TEST_F(LiveRuntimeTest, AFailedFinalisationOfAUserStopKeepsTheFileAndExplainsInGerman) {
  follow(QStringLiteral("bad"));
  prober.live(twitch_url(QStringLiteral("bad")), QStringLiteral("b"));
  auto runtime = make_runtime();
  runtime->tick();
  auto process = launcher.recorders().at(0);
  append(output_of(*process), "raw");
  tick_after(*runtime, 1);
  launcher.ffmpeg_exit = 1;
  const qint64 id = store.list_recordings()[0].id;
  runtime->stop_recording(id);
  const RuntimeEvents events = finish(*runtime);
  const RuntimeEvent* failed = find(events, QStringLiteral("failed"));
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->message,
            QStringLiteral("Die Aufnahme konnte nicht als MKV gespeichert werden. Die ursprüngliche Aufnahme bleibt im "
                           "Temp-Ordner erhalten. Technische Details stehen unter Einstellungen > Log."));
  EXPECT_EQ(failed->technical_message, QStringLiteral("Live backend exited with code 1"));
  EXPECT_EQ(store.get_recording(id).status, RecordingStatus::error);
  EXPECT_EQ(read(output_of(*process)), QByteArray("raw"));
  EXPECT_TRUE(saved_files().isEmpty());
}

TEST_F(LiveRuntimeTest, CapturesEndOfflineOrJoinTheRunningRecordingOfTheirBroadcast) {
  follow(QStringLiteral("both"));
  prober.live(twitch_url(QStringLiteral("both")), QStringLiteral("x"));
  auto runtime = make_runtime();
  runtime->tick();
  const LiveCaptureRequest offline_capture = capture(QStringLiteral("nobody"));
  const LiveCaptureRequest duplicate_capture = capture(QStringLiteral("both"));

  RuntimeEvents events = runtime->probe_capture_now(offline_capture.id);
  ASSERT_EQ(kinds(events), QStringList{QStringLiteral("one-shot-terminal")});
  EXPECT_EQ(store.get_capture_request(offline_capture.id).status, CaptureStatus::offline);

  events = runtime->probe_capture_now(duplicate_capture.id);
  ASSERT_EQ(kinds(events), QStringList{QStringLiteral("duplicate")});
  EXPECT_EQ(events[0].capture_request_id, duplicate_capture.id);
  EXPECT_EQ(store.get_capture_request(duplicate_capture.id).status, CaptureStatus::recording);
  EXPECT_EQ(launcher.recorders().size(), 1u);

  // Rows: the follow first, then the captures, namespaced ids.
  const auto rows = runtime->snapshot_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].value(QStringLiteral("id")).toString(), QStringLiteral("follow:1"));
  EXPECT_EQ(rows[0].value(QStringLiteral("status")).toString(), QStringLiteral("starting"));
  EXPECT_TRUE(rows[0].value(QStringLiteral("active")).toBool());
  EXPECT_EQ(rows[0].value(QStringLiteral("platform")).toString(), QStringLiteral("Twitch"));
  EXPECT_EQ(rows[0].value(QStringLiteral("folder_path")).toString(), QFileInfo(temp()).absoluteFilePath());
  EXPECT_EQ(rows[1].value(QStringLiteral("id")).toString(), QStringLiteral("capture:%1").arg(offline_capture.id));
  EXPECT_EQ(rows[1].value(QStringLiteral("status")).toString(), QStringLiteral("offline"));
  // The duplicate capture shows the follow's recording of its broadcast.
  EXPECT_EQ(rows[2].value(QStringLiteral("recording_id")), rows[0].value(QStringLiteral("recording_id")));
}

}  // namespace
}  // namespace velmora
