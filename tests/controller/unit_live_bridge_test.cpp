// The live bridge through the real controller, with scripted probes and
// processes: the runtime thread records followed channels, runs the user's
// actions, survives failed passes, and at close stops and saves every
// recording on its own thread, never probing or launching once closing began.

#include <gtest/gtest.h>

#include <QFileInfo>
#include <future>

#include "../live/live_runtime_fixture.h"
#include "app/settings.h"
#include "base/download_layout.h"
#include "controller_fixture.h"

namespace velmora {
namespace {

using test::ControllerFixture;
using test::ScriptedLauncher;
using test::ScriptedProber;

// The runtime works on its own thread, so tests script the prober first and then poll for results
// with eventually or logged; direct checks come only where the call before them has already
// finished the work. The controller pointer lives in the base fixture, and derived members are
// destroyed before base members. Without the reset in TearDown, the controller would outlive the
// prober, launcher and power objects whose addresses it holds.
class LiveBridgeTest : public ::testing::Test, public ControllerFixture {
 protected:
  // The controller goes first: its runtime thread uses the scripted parts below.
  void TearDown() override { controller.reset(); }

  // Engine file and settings are written before the controller is constructed. Nothing is followed
  // or attached yet, so a test can still seed the store, set probe hooks or remove the engine
  // before the runtime thread starts.
  LocalDownloadController& make_live() {
    test::write_text(engine_file(), QStringLiteral("#!/bin/sh\n"));
    write_settings(QStringLiteral("{\"download_directory\": \"%1\"}").arg(downloads));
    ControllerOptions o = options();
    // The path is worked out on each call and returned whether or not the file exists, so a test
    // can delete or recreate the engine after construction and the controller meets the new state.
    o.engine_executable = [this](const QString&) { return engine_file(); };
    o.ffmpeg_location = [] { return std::optional<QString>(test::FFMPEG); };
    // These three options take plain addresses of fixture members, so the members must stay alive
    // until the controller is reset.
    o.live_prober = &prober;
    o.live_launcher = &launcher;
    o.live_power = &power;
    o.streamlink_command_prefix = QStringList{QStringLiteral("/opt/velmora"), QStringLiteral("--streamlink-sidecar")};
    // A tick of 10 ms keeps the polling helpers from waiting long for the runtime thread to act.
    o.live_tick_seconds = 0.01;
    controller = std::make_unique<LocalDownloadController>(paths, o);
    return *controller;
  }
  QString engine_file() const { return dir.file(QStringLiteral("engine/yt-dlp")); }
  static QString url(const QString& key) { return QStringLiteral("https://www.twitch.tv/") + key; }

  // The key serves both as the end of the link and as the streamer name. The call goes straight to
  // the live part of the controller and returns the stored follow, whose id the tests use later.
  LiveFollow follow(const QString& key) {
    StreamerFollowRequest request;
    request.url = url(key);
    request.platform_id = QStringLiteral("twitch");
    request.platform_name = QStringLiteral("Twitch");
    request.streamer_name = key;
    return controller->live().add_streamer_follow(request);
  }
  // Waits until more than index recorders have been launched, so recorder(1) needs two. If the
  // wait runs out the result is null, so callers check it before they dereference it.
  std::shared_ptr<test::ScriptedProcessState> recorder(size_t index) {
    std::shared_ptr<test::ScriptedProcessState> found;
    eventually([&] {
      const auto all = launcher.recorders();
      if (all.size() > index) found = all[index];
      return found != nullptr;
    });
    return found;
  }
  // The match is on a whole log line, not on a part of one. It polls because the line may be
  // written by the runtime thread after the test's own call has returned.
  bool logged(const QString& line) {
    return eventually([&] { return window.log_lines().contains(line); });
  }

  ScriptedProber prober;
  ScriptedLauncher launcher;
  test::CountingPower power;
};

TEST_F(LiveBridgeTest, AFollowedChannelIsRecordedAndCloseSavesItOnTheRuntimeThread) {
  make_live();
  controller->attach_window(&window);
  // The channel is set live before it is followed, because the first check comes right after the
  // follow is added and should already find the stream.
  prober.live(url(QStringLiteral("alpha")), QStringLiteral("b1"));
  follow(QStringLiteral("alpha"));  // starts the runtime thread, which checks it at once
  const auto process = recorder(0);
  ASSERT_NE(process, nullptr) << window.log_lines().join(u'\n').toStdString();
  EXPECT_TRUE(logged(QStringLiteral("Live-Aufnahme gestartet: Live recording started")));
  // Fatal on purpose: the next line indexes the first row, which must exist.
  ASSERT_TRUE(eventually([&] { return controller->active_live_rows().size() == 1; }));
  // The row id is "follow:" plus the store's id; the first follow in a fresh database has id 1.
  EXPECT_EQ(controller->active_live_rows()[0].id, QStringLiteral("follow:1"));
  // The scripted recorder writes nothing by itself. These bytes give the close something to save,
  // and the same bytes are expected in the final file below.
  test::LiveRuntimeFixture::append(test::LiveRuntimeFixture::output_of(*process), "recorded");
  const QString output_folder = controller->live().live_output_directory();

  controller->close();
  // No polling is needed here: the runtime thread has finished its saving by the time close()
  // returns.
  EXPECT_TRUE(window.log_lines().contains(QStringLiteral("Live-Aufnahme gestoppt und erfolgreich gespeichert.")));
  // The finalisation was launched by the runtime thread, the one that launched the recording.
  ASSERT_EQ(launcher.ffmpegs().size(), 1u);
  // The front entry is the recorder's launch and the back entry the ffmpeg launch. Equality alone
  // would also hold if both had run on the test thread, so the next line rules that out.
  EXPECT_EQ(launcher.launch_threads.front(), launcher.launch_threads.back());
  EXPECT_NE(launcher.launch_threads.back(), std::this_thread::get_id());
  // A second store on the same database file shows what was really written to disk, not what the
  // closed controller still holds in memory.
  LiveStore store(paths.live_database());
  const LiveRecording saved = store.list_recordings().at(0);
  EXPECT_EQ(saved.status, RecordingStatus::stopped);
  EXPECT_EQ(saved.last_error, QStringLiteral("Stopped during application shutdown"));
  EXPECT_TRUE(saved.destination->startsWith(output_folder));
  EXPECT_EQ(test::LiveRuntimeFixture::read(*saved.destination), QByteArray("recorded"));
  EXPECT_FALSE(store.list_follows()[0].manual_pause_until);  // closing is not the user's stop
  EXPECT_EQ(power.total(), 0);
}

// The gate holds the runtime thread inside the first probe while another thread begins the close.
// Only when the stop request is visible is the probe let go, so whatever the runtime does next
// happens with closing under way.
TEST_F(LiveBridgeTest, CloseDuringAProbeNeitherProbesOnNorLaunchesAndStopsWhatWasQueued) {
  make_live();
  prober.live(url(QStringLiteral("first")), QStringLiteral("f"));
  prober.live(url(QStringLiteral("second")), QStringLiteral("s"));
  test::Gate in_probe;
  prober.on_probe = [&](const QString& probed) {
    // Only the first link blocks; a probe of the second would pass straight through and raise the
    // call count to 2.
    if (probed == url(QStringLiteral("first"))) in_probe.arrive_and_wait();
  };
  // Both follows exist before the thread starts (at attach): one pass checks both.
  controller->live().store().upsert_channel(QStringLiteral("twitch"), QStringLiteral("first"),
                                            url(QStringLiteral("first")));
  controller->live().store().upsert_channel(QStringLiteral("twitch"), QStringLiteral("second"),
                                            url(QStringLiteral("second")));
  // The follows are created straight in the store because adding them through follow() would start
  // the thread after the first one. The test relies on "first" being checked first: in the other
  // order both would have been probed by the time the gate is reached.
  for (const LiveChannel& channel : controller->live().store().list_channels()) {
    controller->live().store().create_follow(channel.id, controller->live().live_output_directory());
  }
  controller->attach_window(&window);
  ASSERT_TRUE(in_probe.wait_arrived());

  // Closing begins while the start-up check of the first follow still probes.
  auto closing = std::async(std::launch::async, [&] { controller->close(); });
  // Releasing the gate before the stop request is set would let the runtime go on to the second
  // follow quite properly, and the count of one probe would no longer prove anything.
  ASSERT_TRUE(eventually([&] { return controller->live().stop_requested(); }));
  in_probe.release();
  closing.get();

  EXPECT_EQ(prober.call_count(), 1);  // the second follow was never probed
  EXPECT_TRUE(launcher.recorders().empty());
  LiveStore store(paths.live_database());
  const auto recordings = store.list_recordings();
  ASSERT_EQ(recordings.size(), 1u);  // the first check's recording, queued, then stopped
  EXPECT_EQ(recordings[0].status, RecordingStatus::stopped);
  // The two closing messages exclude each other. No recorder was launched, so there is no file,
  // and the message must be the one for nothing saved.
  EXPECT_TRUE(window.log_lines().contains(QStringLiteral("Live-Aufnahme gestoppt; es wurde nichts gespeichert.")));
  EXPECT_FALSE(window.log_lines().contains(QStringLiteral("Live-Aufnahme gestoppt und erfolgreich gespeichert.")));
}

TEST_F(LiveBridgeTest, AFailedPassOrActionIsLoggedAndRecordingGoesOn) {
  make_live();
  std::atomic<bool> thrown{false};
  prober.on_probe = [&](const QString&) {
    // exchange returns the old value: the first probe gets false and throws, and each later probe
    // gets true and passes. The failure therefore happens exactly once, whichever check meets it.
    if (!thrown.exchange(true)) throw std::runtime_error("database is locked");
  };
  controller->attach_window(&window);
  const LiveFollow gone = follow(QStringLiteral("gone"));
  // The thread may meet the follow in its start-up checks or in a pass.
  EXPECT_TRUE(eventually([&] {
    // One copy of the log is taken per attempt, so both alternatives are looked up in the same
    // state.
    const QStringList lines = window.log_lines();
    return lines.contains(QStringLiteral("Live-Überwachung: Durchlauf fehlgeschlagen: database is locked")) ||
           lines.contains(
               QStringLiteral("Streamer konnte beim Programmstart nicht geprüft werden (follow:%1): database is locked")
                   .arg(gone.id));
  })) << window.log_lines().join(u'\n').toStdString();
  // An action for a follow deleted meanwhile fails alone.
  controller->check_streamer_follow_now(QString::number(gone.id));
  controller->live().store().delete_follow(gone.id);
  EXPECT_TRUE(logged(QStringLiteral("Live-Aktion konnte nicht ausgeführt werden: Unknown follow")));

  // The thread still runs: a new follow that goes live is recorded.
  follow(QStringLiteral("later"));
  prober.live(url(QStringLiteral("later")), QStringLiteral("l"));
  // The new follow may already have been checked and found offline before the line above set it
  // live. Moving the fixture's clock makes the next check due without waiting in real time.
  clock.advance(600);
  // Index 0 is right although this is the second follow: "gone" was never set live, so no recorder
  // was launched for it.
  EXPECT_NE(recorder(0), nullptr);
  EXPECT_TRUE(controller->live().is_running());
}

TEST_F(LiveBridgeTest, StopAndRemoveFromTheLiveTable) {
  make_live();
  controller->attach_window(&window);
  prober.live(url(QStringLiteral("table")), QStringLiteral("t"));
  const LiveFollow f = follow(QStringLiteral("table"));
  const auto process = recorder(0);
  ASSERT_NE(process, nullptr);
  test::LiveRuntimeFixture::append(test::LiveRuntimeFixture::output_of(*process), "kept");
  ASSERT_TRUE(eventually([&] { return !controller->active_live_rows().empty(); }));
  const QString id = QStringLiteral("follow:%1").arg(f.id);

  // A running recording is not removed without a stop.
  try {
    // Reaching the next line means nothing was thrown. An exception of another type is not caught
    // here and fails the test as well.
    controller->remove_live_item(id);
    ADD_FAILURE() << "removal of a running recording was not refused";
  } catch (const UserError& refused) {
    EXPECT_EQ(refused.message(), QStringLiteral("Die Aufnahme läuft noch. Bitte zuerst stoppen und speichern."));
  }
  EXPECT_TRUE(controller->stop_live_item(id));
  // This line is already in the log when stop_live_item returns, so it is checked directly. The
  // message about the saved file follows only after the runtime has finalised the recording and
  // has to be waited for.
  EXPECT_TRUE(window.log_lines().contains(
      QStringLiteral("Live-Aufnahme wird beendet. Die Datei wird anschließend geprüft und gespeichert …")));
  EXPECT_TRUE(logged(QStringLiteral("Live-Aufnahme gestoppt und erfolgreich gespeichert.")));
  // The row must be gone before the two calls below: a second stop reports false only once nothing
  // is active, and removal is refused while the recording runs.
  ASSERT_TRUE(eventually([&] { return controller->active_live_rows().empty(); }));
  EXPECT_FALSE(controller->stop_live_item(id));  // nothing left to stop
  // A stop by the user leaves a pause on the follow, unlike a close of the application, which
  // leaves the field empty.
  EXPECT_TRUE(controller->live().store().get_follow(f.id).manual_pause_until);

  controller->remove_live_item(id);
  EXPECT_TRUE(logged(QStringLiteral("Streamer-Follow entfernt: %1").arg(f.id)));
  // The return value counts the follows to be checked; zero confirms that the only follow is gone.
  EXPECT_EQ(controller->check_all_streamer_follows_now(), 0);
}

TEST_F(LiveBridgeTest, AOneShotLinkIsCapturedOnceAndItsRequestGoesWhenItEnds) {
  make_live();
  controller->attach_window(&window);
  prober.live(url(QStringLiteral("single")), QStringLiteral("o"));
  controller->add_live_one_shot(url(QStringLiteral("single")), {});
  // The same channel written without "www" and with a capital letter. It must be recognised as the
  // request already made, and the message names the normalised link instead of the typed one.
  controller->add_live_one_shot(QStringLiteral("https://twitch.tv/Single"), {});
  EXPECT_TRUE(window.log_lines().contains(
      QStringLiteral("Einmalige Live-Aufnahme ist bereits aktiv: https://www.twitch.tv/single")));
  const auto process = recorder(0);
  ASSERT_NE(process, nullptr);
  test::LiveRuntimeFixture::append(test::LiveRuntimeFixture::output_of(*process), "once");
  // The stream goes offline before the process ends with code 0. In the other order, a check after
  // the exit could still find the channel live.
  prober.offline(url(QStringLiteral("single")));
  ScriptedLauncher::end(*process, 0);
  EXPECT_TRUE(logged(QStringLiteral("Live-Aufnahme abgeschlossen: Live recording completed")));
  // The request and its rows are gone; the file is in the Live folder.
  ASSERT_TRUE(eventually([&] { return controller->live().store().list_capture_requests().empty(); }));
  EXPECT_TRUE(controller->active_live_rows().empty());
  // Still one recorder in total: neither the repeated link nor the end of the first capture
  // launched another.
  EXPECT_EQ(launcher.recorders().size(), 1u);
}

// The platform text is used both as id and as display name. Fields not set here keep their
// defaults, and tests change them afterwards where they matter.
StreamerFollowRequest follow_request(const QString& platform, const QString& link, const QString& name) {
  StreamerFollowRequest request;
  request.url = link;
  request.platform_id = platform;
  request.platform_name = platform;
  request.streamer_name = name;
  return request;
}

// The entry id is either a stored follow's id as text or "pending:" with a number for an entry not
// stored yet. A removal needs no request, hence the empty default.
FollowManagerAction manager_action(const QString& kind, const QString& entry_id,
                                   std::optional<StreamerFollowRequest> request = std::nullopt) {
  return FollowManagerAction{kind, entry_id, std::move(request)};
}

// Only the id is filled in, because these tests use the list of follows to state which entries
// remain and in what order.
StreamerFollowEntry manager_entry(const QString& entry_id) {
  StreamerFollowEntry entry;
  entry.entry_id = entry_id;
  return entry;
}

// Names come back in the controller's own order, so one comparison checks both who is followed and
// the recording priority.
QStringList entry_names(LocalDownloadController& controller) {
  std::vector<StreamerFollowEntry> entries;
  controller.streamer_follow_entries(entries);
  QStringList names;
  for (const StreamerFollowEntry& entry : entries) names << entry.request.streamer_name;
  return names;
}

TEST_F(LiveBridgeTest, TheFollowManagerResultAddsEditsRemovesAndOrdersInOneGo) {
  make_live();
  controller->attach_window(&window);
  const qint64 a = follow(QStringLiteral("alpha")).id;
  const qint64 b = follow(QStringLiteral("bravo")).id;
  const qint64 c = follow(QStringLiteral("charlie")).id;
  StreamerFollowRequest quiet =
      follow_request(QStringLiteral("twitch"), url(QStringLiteral("bravo")), QStringLiteral("Bravo"));
  quiet.auto_record = false;
  quiet.poll_interval_minutes = 15;

  FollowManagerResult result;
  result.actions = {
      manager_action(
          QStringLiteral("add"), QStringLiteral("pending:1"),
          follow_request(QStringLiteral("kick"), QStringLiteral("https://kick.com/Delta"), QStringLiteral("delta"))),
      manager_action(QStringLiteral("edit"), QString::number(b), quiet),
      manager_action(QStringLiteral("remove"), QString::number(a)),
      // Added and removed again before Done: never stored.
      manager_action(QStringLiteral("add"), QStringLiteral("pending:2"),
                     follow_request(QStringLiteral("twitch"), url(QStringLiteral("echo")), QStringLiteral("echo"))),
      manager_action(QStringLiteral("remove"), QStringLiteral("pending:2")),
  };
  // The wanted final order. From alpha, bravo, charlie, the actions remove alpha, rename bravo and
  // add delta, and this list then gives delta, charlie, Bravo.
  result.follows = {manager_entry(QStringLiteral("pending:1")), manager_entry(QString::number(c)),
                    manager_entry(QString::number(b))};
  controller->apply_follow_manager_result(result);

  EXPECT_TRUE(logged(QStringLiteral("Aufnahmepriorität der gefolgten Streamer aktualisiert.")));
  EXPECT_TRUE(logged(QStringLiteral("Streamer-Follow entfernt: %1").arg(a)));
  // Fatal because entries[2] is read below and needs three entries.
  ASSERT_TRUE(eventually([&] { return entry_names(*controller).size() == 3; }));
  EXPECT_EQ(entry_names(*controller),
            (QStringList{QStringLiteral("delta"), QStringLiteral("charlie"), QStringLiteral("Bravo")}));
  std::vector<StreamerFollowEntry> entries;
  controller->streamer_follow_entries(entries);
  // The link was given as "Delta"; the stored one is in lower case.
  EXPECT_EQ(entries[0].request.url, QStringLiteral("https://kick.com/delta"));
  // The edit changed the name and the choices but kept the follow's id.
  EXPECT_EQ(entries[2].entry_id, QString::number(b));
  EXPECT_FALSE(entries[2].request.auto_record);
  EXPECT_EQ(entries[2].request.poll_interval_minutes, 15);
}

TEST_F(LiveBridgeTest, ARefusedManagerResultChangesNothing) {
  make_live();
  controller->attach_window(&window);
  follow(QStringLiteral("alpha"));
  const LiveFollow handle = controller->add_streamer_follow(follow_request(
      QStringLiteral("youtube"), QStringLiteral("https://www.youtube.com/@MixedCase"), QStringLiteral("MixedCase")));
  // Taken once before the loop. All cases run against the same controller, so anything left over
  // from one refusal would also show in the cases after it.
  const QStringList before = entry_names(*controller);
  struct Case {
    const char* why;
    FollowManagerAction refused;
    QString message;
  };
  const QString twice = QStringLiteral("%1 wird bereits verfolgt. Ein Streamer kann nur einmal in der Liste stehen.");
  // The first two cases add a streamer who is already followed, under a link that differs in
  // letter case, host prefix or a trailing "/live". The last two edit an existing follow so that
  // it would point at another streamer or another platform.
  const std::vector<Case> cases{
      {"a YouTube handle in other letter case",
       manager_action(QStringLiteral("add"), QStringLiteral("pending:2"),
                      follow_request(QStringLiteral("youtube"), QStringLiteral("https://youtube.com/@mixedcase/live"),
                                     QStringLiteral("mixedcase"))),
       twice.arg(QStringLiteral("mixedcase"))},
      {"a Twitch name in other letter case",
       manager_action(QStringLiteral("add"), QStringLiteral("pending:2"),
                      follow_request(QStringLiteral("twitch"), QStringLiteral("https://twitch.tv/ALPHA"),
                                     QStringLiteral("ALPHA"))),
       twice.arg(QStringLiteral("ALPHA"))},
      {"another streamer for an existing follow",
       manager_action(QStringLiteral("edit"), QString::number(handle.id),
                      follow_request(QStringLiteral("youtube"), QStringLiteral("https://www.youtube.com/@Other"),
                                     QStringLiteral("Other"))),
       QStringLiteral("Der Streamer eines bestehenden Follows kann nicht ausgetauscht werden.")},
      {"another platform for an existing follow",
       manager_action(
           QStringLiteral("edit"), QString::number(handle.id),
           follow_request(QStringLiteral("twitch"), url(QStringLiteral("mixedcase")), QStringLiteral("MixedCase"))),
       QStringLiteral("Die Plattform eines bestehenden Follows kann nicht geändert werden.")},
  };
  for (const Case& c : cases) {
    FollowManagerResult result;
    // A valid add and a reorder come first: they must not survive the refusal.
    result.actions = {
        manager_action(QStringLiteral("add"), QStringLiteral("pending:1"),
                       follow_request(QStringLiteral("twitch"), url(QStringLiteral("fresh")), QStringLiteral("fresh"))),
        c.refused};
    // The entry "1" is alpha, the first follow stored in this test. The list puts it last, so a
    // reorder that slipped through would change the names compared below.
    result.follows = {manager_entry(QStringLiteral("pending:1")), manager_entry(QString::number(handle.id)),
                      manager_entry(QStringLiteral("1"))};
    try {
      controller->apply_follow_manager_result(result);
      ADD_FAILURE() << c.why << ": not refused";
    } catch (const UserError& refused) {
      EXPECT_EQ(refused.message(), c.message) << c.why;
    }
    EXPECT_EQ(entry_names(*controller), before) << c.why;
    // The name list shows follows only. Looking for the channel also catches a valid first action
    // that was stored in part before the second one was refused.
    EXPECT_FALSE(controller->live().store().find_channel(QStringLiteral("twitch"), QStringLiteral("fresh"))) << c.why;
  }
  // Stored keys keep their letters.
  EXPECT_EQ(controller->live().store().get_channel(handle.channel_id).channel_key, QStringLiteral("@MixedCase"));
}

TEST_F(LiveBridgeTest, RemovedAndAddedAgainInOneResultKeepsTheFollow) {
  make_live();
  controller->attach_window(&window);
  const qint64 a = follow(QStringLiteral("alpha")).id;
  StreamerFollowRequest again =
      follow_request(QStringLiteral("twitch"), url(QStringLiteral("alpha")), QStringLiteral("Alpha again"));
  again.auto_record = false;
  FollowManagerResult result;
  result.actions = {manager_action(QStringLiteral("remove"), QString::number(a)),
                    manager_action(QStringLiteral("add"), QStringLiteral("pending:1"), again)};
  result.follows = {manager_entry(QStringLiteral("pending:1"))};
  controller->apply_follow_manager_result(result);
  EXPECT_TRUE(logged(QStringLiteral("Aufnahmepriorität der gefolgten Streamer aktualisiert.")));
  // Looking up the old id proves that the follow was kept and not deleted and created anew; the
  // values below show that the added request was applied to it.
  const LiveFollow kept = controller->live().store().get_follow(a);
  EXPECT_FALSE(kept.auto_record);
  EXPECT_EQ(entry_names(*controller), QStringList{QStringLiteral("Alpha again")});
}

TEST_F(LiveBridgeTest, SavedLiveSettingsReachTheRunningRuntime) {
  make_live();
  // The limit is set before the window is attached and before any follow exists, so it already
  // applies when the first recording is started.
  controller->shared_settings().update([](Settings& s) { s.live_max_concurrent_recordings = 1; });
  controller->live().apply_settings();
  controller->attach_window(&window);
  prober.live(url(QStringLiteral("one")), QStringLiteral("1"));
  prober.live(url(QStringLiteral("two")), QStringLiteral("2"));
  follow(QStringLiteral("one"));
  follow(QStringLiteral("two"));
  ASSERT_NE(recorder(0), nullptr);
  // Both recordings are in the store although only one has a process. Waiting for the second entry
  // first makes the recorder count below meaningful: the second is known and held back, not merely
  // unseen.
  ASSERT_TRUE(eventually([&] { return controller->live().store().list_recordings().size() == 2; }));
  EXPECT_EQ(launcher.recorders().size(), 1u);  // one slot: the second waits

  controller->shared_settings().update([](Settings& s) { s.live_max_concurrent_recordings = 2; });
  controller->live().apply_settings();
  // Index 1 asks for a second recorder. The first one was never ended, so only the raised limit
  // can have let it start.
  EXPECT_NE(recorder(1), nullptr);
}

// A new download folder moves every follow to its Live folder, together with
// the new container, while the follow's own choices stay.
TEST_F(LiveBridgeTest, SavedSettingsMoveEveryFollowToTheNewLiveFolder) {
  make_live();
  StreamerFollowRequest request;
  request.url = url(QStringLiteral("beta"));
  request.platform_id = QStringLiteral("twitch");
  request.platform_name = QStringLiteral("Twitch");
  request.streamer_name = QStringLiteral("beta");
  // This follow has its own mode and format, while "gamma" is added without any. The new folder
  // and container must reach both, but only "gamma" is expected to stay on "inherit".
  request.recording_mode = QStringLiteral("audio");
  request.format_or_quality = QStringLiteral("flac");
  controller->live().add_streamer_follow(request);
  follow(QStringLiteral("gamma"));
  const QString moved = dir.file(QStringLiteral("elsewhere"));

  // The test does not call apply_settings itself: saving must update the stored follows on its
  // own, and the store is read right after without waiting.
  controller->save_settings(
      {{QStringLiteral("download_directory"), moved}, {QStringLiteral("live_video_container"), QStringLiteral("mp4")}});
  const QString live_folder = download_layout(moved, false).live_directory;
  const std::vector<LiveFollow> follows = controller->live().store().list_follows();
  ASSERT_EQ(follows.size(), 2u);
  for (const LiveFollow& f : follows) {
    EXPECT_EQ(f.output_directory, live_folder);
    EXPECT_EQ(f.video_container, QStringLiteral("mp4"));
  }
  EXPECT_EQ(follows[0].recording_mode, RecordingMode::audio);
  EXPECT_EQ(follows[0].audio_format, QStringLiteral("flac"));
  EXPECT_EQ(follows[1].recording_mode_override, QStringLiteral("inherit"));
}

TEST_F(LiveBridgeTest, TheRuntimeStartsAtQueueStartOnceAnEngineIsThereAndDroppedOneShotsAreReported) {
  {
    // Stands for data left by an earlier run: one one-shot request and one follow. The inner block
    // closes this store before the controller is built on the same database.
    LiveStore store(paths.live_database());
    const LiveChannel channel =
        store.upsert_channel(QStringLiteral("twitch"), QStringLiteral("old"), url(QStringLiteral("old")));
    store.create_capture_request(channel.id, url(QStringLiteral("old")), downloads);
    store.create_follow(channel.id, downloads);
  }
  make_live();
  // make_live writes the engine file, so it is removed afterwards, but before the attach that
  // would otherwise start the runtime.
  QFile::remove(engine_file());
  controller->attach_window(&window);
  EXPECT_TRUE(
      window.log_lines().contains(QStringLiteral("1 alte Einmal-Live-Aufnahme(n) beim Programmstart verworfen.")));
  EXPECT_TRUE(window.log_lines().contains(QStringLiteral(
      "Streamer-Follows sind gespeichert. Die Überwachung startet nach Installation der Download-Engine.")));
  EXPECT_FALSE(controller->live().is_running());

  test::write_text(engine_file(), QStringLiteral("#!/bin/sh\n"));
  // The same controller looks for the engine again at this call; no new attach or follow is needed
  // to get the runtime going.
  controller->start();
  EXPECT_TRUE(controller->live().is_running());
}

TEST(LiveBridgeValues, FollowRecordingValuesFromChoicesAndSettings) {
  Settings settings;
  settings.live_default_mode = QStringLiteral("audio");
  settings.live_quality = QStringLiteral("1440p");
  settings.live_audio_format = QStringLiteral("mp3");
  struct Case {
    QString mode, profile;
    RecordingMode expected_mode;
    QString quality, audio, stored_mode, stored_profile;
  };
  // An empty or unknown mode counts as "inherit": the mode comes from the settings and the profile
  // is dropped, so "sideways" with "720p" gives audio, "best", "mp3". Letter case does not matter:
  // "Video" is stored as "video" and "FLAC" as "flac". For "video" with "1440p" the effective
  // quality is "best", while the stored choice stays "1440p".
  const std::vector<Case> cases{
      {"inherit", "720p", RecordingMode::audio, "best", "mp3", "inherit", "inherit"},
      {"", "", RecordingMode::audio, "best", "mp3", "inherit", "inherit"},
      {"Video", "720p", RecordingMode::video, "720p", "mp3", "video", "720p"},
      {"video", "1440p", RecordingMode::video, "best", "mp3", "video", "1440p"},
      {"audio", "FLAC", RecordingMode::audio, "best", "flac", "audio", "flac"},
      {"sideways", "720p", RecordingMode::audio, "best", "mp3", "inherit", "inherit"},
  };
  for (const Case& c : cases) {
    const FollowRecordingValues v = follow_recording_values(c.mode, c.profile, settings);
    EXPECT_EQ(v.recording_mode, c.expected_mode) << c.mode.toStdString();
    EXPECT_EQ(v.preferred_quality, c.quality) << c.mode.toStdString() << "/" << c.profile.toStdString();
    EXPECT_EQ(v.audio_format, c.audio) << c.mode.toStdString();
    EXPECT_EQ(v.recording_mode_choice, c.stored_mode) << c.mode.toStdString();
    EXPECT_EQ(v.format_or_quality_choice, c.stored_profile) << c.mode.toStdString();
  }
}

}  // namespace
}  // namespace velmora
