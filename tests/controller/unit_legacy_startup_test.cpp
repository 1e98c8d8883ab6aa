// Users of earlier versions keep their Twitch follows: the controller's start
// copies them into the live store once, drops old one-shots, stops the older
// store from recording what the scheduler now watches, and reports it.

#include <gtest/gtest.h>

#include <memory>

#include "base/download_layout.h"
#include "legacy_startup_fixture.h"
#include "live/legacy_follow_migration.h"
#include "live/twitch_store.h"
#include "planning/queue.h"

namespace velmora {
namespace {

// Shared by the check that the first start reports the copy and the check that the second does
// not, so both look for the same text. The 2 counts the enabled and the disabled follow but not
// the one-shot.
const QString MIGRATED =
    QStringLiteral("2 vorhandene Twitch-Follow(s) in die neue plattformübergreifende Live-Verwaltung übernommen.");

// Joins the gtest fixture with the shared startup fixture, whose start() brings up a controller on
// the same paths each time it is called. TearDown ends that controller while the paths, the window
// and the prober it uses still exist.
class LegacyStartupControllerTest : public ::testing::Test, public test::LegacyStartupFixture {
 protected:
  void TearDown() override { controller.reset(); }

  // Fills the older store with one follow of each kind: enabled, disabled and one-shot. The store
  // is local, so it is closed before a controller opens the same file, and the folder "/old" makes
  // a later rewrite of the path visible.
  void old_store() {
    TwitchSubscriptionStore twitch(paths.twitch_database());
    twitch.add(QStringLiteral("https://www.twitch.tv/alpha"), QStringLiteral("/old"));
    twitch.add(QStringLiteral("https://www.twitch.tv/beta"), QStringLiteral("/old"), {.enabled = false});
    twitch.add(QStringLiteral("https://www.twitch.tv/once"), QStringLiteral("/old"), {.persistent_follow = false});
  }
};

// Starts twice on the same data. The first start copies the follows and disables them in the older
// store, so that one channel is not recorded by two services; the second must find nothing to
// copy.
TEST_F(LegacyStartupControllerTest, FollowsMoveOnceAndTheOldStoreStopsRecordingThem) {
  old_store();
  start();
  EXPECT_TRUE(new_lines().contains(MIGRATED)) << new_lines().join(u'\n').toStdString();
  EXPECT_TRUE(new_lines().contains(QStringLiteral("1 alte Einmal-Live-Aufnahme(n) beim Programmstart verworfen.")));
  EXPECT_EQ(controller->live().store().list_follows().size(), 2u);
  TwitchSubscriptionStore* twitch = controller->live().twitch_store();
  ASSERT_NE(twitch, nullptr);
  const auto subscriptions = twitch->list();
  ASSERT_EQ(subscriptions.size(), 2u) << "the one-shot is gone";
  // The subscriptions are kept but switched off, and their folder now is the one the live service
  // works in.
  for (const TwitchSubscription& s : subscriptions) {
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.output_directory, controller->live().live_temp_directory());
  }

  // Saving the settings rewrites the old subscriptions' quality and folder too.
  const QString moved = dir.file(QStringLiteral("elsewhere"));
  // Saving has to reach the older store too, although its follows are disabled, or a recording
  // started there by hand would go to the former folder.
  controller->save_settings({{QStringLiteral("download_directory"), moved}});
  for (const TwitchSubscription& s : twitch->list()) {
    EXPECT_EQ(s.preferred_quality, QStringLiteral("720p"));
    EXPECT_EQ(s.output_directory, download_layout(moved, false).live_working_directory);
  }

  // The pointer taken from the first controller is not used from here on, because this start sets
  // up a new one with its own stores. The two follows from before must still be there, without
  // duplicates.
  start();
  EXPECT_FALSE(new_lines().contains(MIGRATED)) << "the second start copies nothing";
  EXPECT_EQ(controller->live().store().list_follows().size(), 2u);
}

// A damaged store of the older version may cost its follows, but not the start of the program or
// the newer live recording.
TEST_F(LegacyStartupControllerTest, ABrokenOldFileIsLoggedAndLiveRecordingStillWorks) {
  test::write_text(paths.twitch_database(), QStringLiteral("this is not a database, only a text file of some size"));
  start();
  bool logged = false;
  for (const QString& line : new_lines()) logged = logged || line.startsWith(QStringLiteral("Live-Migration: "));
  EXPECT_TRUE(logged) << new_lines().join(u'\n').toStdString();
  // Null is the sign that the older store could not be opened, so code that asks for it has to
  // check before use.
  EXPECT_EQ(controller->live().twitch_store(), nullptr);
  StreamerFollowRequest request;
  request.url = QStringLiteral("https://www.twitch.tv/alpha");
  request.platform_id = QStringLiteral("twitch");
  request.platform_name = QStringLiteral("Twitch");
  request.streamer_name = QStringLiteral("alpha");
  EXPECT_NO_THROW(controller->live().add_streamer_follow(request));
}

// Channel links that wait in the download queue are turned into live captures and leave the queue.
// The table holds one row per rule, and the same loop checks those that move and those that stay.
TEST_F(LegacyStartupControllerTest, WaitingTwitchChannelLinksInTheQueueBecomeOneShotCaptures) {
  start();
  DownloadQueue& queue = controller->queue();
  struct Row {
    QString link;
    QString media_type;
    QString format;
    QString status;  // what the row is when the move runs
    bool moves;
    // The empty defaults let the rows that do not move end after the flag, since there is no
    // capture to compare them with.
    QString mode{}, audio_format{};  // of the capture
  };
  // The claimed row stays because it is already running, the video link because it is no channel,
  // and the last one because it is not Twitch. Of the audio formats flac is kept while m4a becomes
  // mp3. The claimed row must come first: claim_next() would otherwise pick another waiting row.
  const Row rows[] = {
      {QStringLiteral("https://www.twitch.tv/claimed"), QStringLiteral("video"), QStringLiteral("best"),
       queue_status::RUNNING, false},
      {QStringLiteral("https://twitch.tv/Alpha/"), QStringLiteral("audio"), QStringLiteral("flac"),
       queue_status::PENDING, true, QStringLiteral("audio"), QStringLiteral("flac")},
      {QStringLiteral("https://www.twitch.tv/beta"), QStringLiteral("audio"), QStringLiteral("m4a"),
       queue_status::RETRY_WAIT, true, QStringLiteral("audio"), QStringLiteral("mp3")},
      {QStringLiteral("https://www.twitch.tv/gamma"), QStringLiteral("video"), QStringLiteral("720p"),
       queue_status::PENDING, true, QStringLiteral("video"), QStringLiteral("mp3")},
      {QStringLiteral("https://www.twitch.tv/videos/123456"), QStringLiteral("video"), QStringLiteral("best"),
       queue_status::PENDING, false},
      {QStringLiteral("https://www.youtube.com/watch?v=dQw4w9WgXcQ"), QStringLiteral("audio"), QStringLiteral("mp3"),
       queue_status::PENDING, false},
  };
  std::map<QString, qint64> ids;
  for (const Row& row : rows) {
    ids[row.link] = queue.enqueue(QueueEntryInput(row.link), std::nullopt, row.media_type, row.format).item.id;
    if (row.status == queue_status::RUNNING) {
      ASSERT_EQ(queue.claim_next()->id, ids[row.link]);
    }
    if (row.status == queue_status::RETRY_WAIT) {
      // Puts the row into a retry delay of 60 s, to show that a row which is not yet due moves as
      // well.
      ASSERT_TRUE(
          queue.transition(ids[row.link], queue_status::PENDING, QueueTransition::retry_in(60, QStringLiteral("x"))));
    }
  }

  // Gives nothing for an id that is no longer in the queue, which is how a moved row is told from
  // one that stayed.
  const auto status_of = [&](qint64 id) -> std::optional<QString> {
    for (const QueueItem& item : queue.list_items()) {
      if (item.id == id) return item.status;
    }
    return std::nullopt;
  };
  // The runtime checks each new capture and ends it once it answers offline:
  // those checks wait until the captures were read.
  auto probes = std::make_shared<test::Gate>();
  {
    // The prober is called from other threads, so its script is replaced under the lock that
    // guards it.
    std::lock_guard guard(test::script_lock());
    prober.on_probe = [probes](const QString&) { probes->arrive_and_wait(); };
  }
  // Opens the gate even if an assertion leaves the test early. Its destructor runs at the end of
  // the test body, before TearDown ends the controller, which could otherwise wait for checks that
  // are still held.
  struct ReleaseProbes {
    std::shared_ptr<test::Gate> gate;
    ~ReleaseProbes() { gate->release(); }
  } release_probes{probes};
  EXPECT_EQ(controller->live().move_pending_twitch_links(queue), 3);
  const std::vector<LiveCaptureRequest> captures = controller->live().store().list_capture_requests();
  ASSERT_EQ(captures.size(), 3u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.link.toStdString());
    if (!row.moves) {
      EXPECT_EQ(status_of(ids[row.link]), row.status) << "the row stays as it was";
      continue;
    }
    EXPECT_EQ(status_of(ids[row.link]), std::nullopt);
    // The capture stores the normalized address, so it is looked up by that form: the link with
    // the capital letter and the trailing slash would not match as typed.
    const QString canonical = normalize_twitch_channel_url(row.link);
    const auto capture = std::find_if(captures.begin(), captures.end(),
                                      [&](const LiveCaptureRequest& c) { return c.requested_url == canonical; });
    ASSERT_NE(capture, captures.end());
    EXPECT_EQ(to_text(capture->recording_mode), row.mode);
    // Expected for every moved row, also for the one queued as 720p: the quality of the queue row
    // is not carried over.
    EXPECT_EQ(capture->preferred_quality, QStringLiteral("best"));
    EXPECT_EQ(capture->audio_format, row.audio_format);
    EXPECT_EQ(capture->video_container, QStringLiteral("mkv"));
    EXPECT_EQ(capture->output_directory, controller->live().live_output_directory());
  }
  EXPECT_EQ(controller->live().move_pending_twitch_links(queue), 0) << "nothing is left to move";
}

// The engine as the older service runs it: every channel is live with the
// stream "s-<channel>", and a recording writes its piece (a copy of %1) and
// runs until stopped.
const char* const LIVE_ENGINE = R"(#!/bin/sh
for last; do :; done
name=${last##*/}
case " $* " in *" --dump-single-json "*)
  printf '{"is_live": true, "id": "s-%s", "title": "Show"}\n' "$name"; exit 0;;
esac
cp '%1' "Twitch - $name - Show [s-$name] - 20250101.mp4"
echo "__VELMORA_TWITCH_PROGRESS__4|NA|4.0"
exec sleep 30
)";

// Runs recordings through the older service with a shell script as the engine, and checks that the
// live table and its actions reach them by ids of the form "legacy:<number>".
TEST_F(LegacyStartupControllerTest, TheOlderServicesRecordingsAreLegacyRowsAndTheirActionsReachIt) {
  engine = dir.file(QStringLiteral("engine/yt-dlp"));
  // Only %1 is filled in, with the path of the prepared media file. The %s in the script's printf
  // has no digit after the sign, so arg() leaves it alone.
  test::write_text(engine, QString::fromLatin1(LIVE_ENGINE)
                               .arg(test::make_media(dir.file(QStringLiteral("media")), QStringLiteral("piece.mp4"),
                                                     QStringLiteral("video"))));
  // The script is started as a program, so its owner needs the right to execute it.
  QFile::setPermissions(engine, QFile::permissions(engine) | QFileDevice::ExeOwner);
  start();
  LiveBridge& live = controller->live();
  TwitchSubscriptionStore& twitch = *live.twitch_store();
  const QString temp = live.live_temp_directory();
  // A durable follow still enabled (its copy failed), a one-shot, and a durable
  // follow whose earlier run left a session "starting" that nothing records.
  const qint64 durable = twitch.add(QStringLiteral("https://www.twitch.tv/alpha"), temp).id;
  const qint64 once = twitch.add(QStringLiteral("https://www.twitch.tv/once"), temp, {.persistent_follow = false}).id;
  const qint64 stale = twitch.add(QStringLiteral("https://www.twitch.tv/stale"), temp).id;
  // Reports the channel as live and claims the start of a recording for that event, without
  // anything that records. This leaves the unfinished session that must not appear in the table
  // below.
  const auto event = twitch.record_probe(stale, {true, QStringLiteral("old"), std::nullopt, {}}).event;
  ASSERT_TRUE(event && twitch.claim_recording_start(*event));
  twitch.update(stale, {.enabled = false});

  // Builds the prefixed id and returns a copy of the matching row, or nothing, so the same helper
  // can check that a row is absent.
  const auto row_of = [&](const std::vector<LiveRow>& rows, qint64 id) -> std::optional<LiveRow> {
    for (const LiveRow& row : rows) {
      if (row.id == QStringLiteral("legacy:%1").arg(id)) return row;
    }
    return std::nullopt;
  };
  live.retry_live_item(QStringLiteral("legacy:%1").arg(durable));
  live.retry_live_item(QString::number(once));  // a bare number is a legacy id
  EXPECT_TRUE(window.log_lines().contains(QStringLiteral("Live-Aufnahme wird manuell geprüft: %1").arg(durable)));
  // Both recordings run in processes of their own, so the test polls until each reports recording
  // and the first has received data. Stopping earlier could leave nothing to save.
  ASSERT_TRUE(eventually([&] {
    const auto rows = live.live_rows();
    const auto a = row_of(rows, durable);
    const auto o = row_of(rows, once);
    return a && o && a->status == u"recording" && o->status == u"recording" && a->downloaded_bytes > 0;
  })) << window.log_lines().join(u'\n').toStdString();
  const std::vector<LiveRow> rows = live.live_rows();
  EXPECT_EQ(row_of(rows, durable)->source, QStringLiteral("follow"));
  EXPECT_EQ(row_of(rows, once)->source, QStringLiteral("one_shot"));
  EXPECT_EQ(row_of(rows, once)->folder_path, temp);
  EXPECT_EQ(row_of(rows, once)->channel_url, QStringLiteral("https://www.twitch.tv/once"));
  EXPECT_FALSE(row_of(rows, stale)) << "a session no recording belongs to is not shown";
  const std::vector<LiveRow> active = live.active_live_rows();
  EXPECT_EQ(active.size(), 2u);
  EXPECT_FALSE(row_of(active, stale)) << "nor counted as running";

  // Removing is refused while the recording runs. It has to be stopped, which keeps the file, or
  // removed by force, which discards it.
  EXPECT_THROW(live.remove_live_item(QStringLiteral("legacy:%1").arg(durable)), UserError);
  ASSERT_TRUE(live.stop_live_item(QStringLiteral("legacy:%1").arg(durable)));
  EXPECT_TRUE(window.log_lines().contains(
      QStringLiteral("Live-Aufnahme wird beendet. Die Datei wird anschließend geprüft und gespeichert …")));
  live.force_remove_live_item(QStringLiteral("legacy:%1").arg(once));
  EXPECT_TRUE(window.log_lines().contains(
      QStringLiteral("Twitch-Aufnahme wird nach bestätigtem Zwangsabbruch verworfen: %1").arg(once)));
  // Waits for both actions to finish: the stopped recording must be saved, and the discarded
  // one-shot must be gone from the store, leaving two of three subscriptions.
  ASSERT_TRUE(eventually([&] {
    return live.twitch_service()->recording_status(durable) == u"stopped" && twitch.list().size() == 2u;
  })) << window.log_lines().join(u'\n').toStdString();
  const LiveRecordingState saved = *live.twitch_service()->state_of(durable);
  EXPECT_EQ(saved.detail, QStringLiteral("Aufnahme bis zum Stopp gesichert"));
  ASSERT_TRUE(saved.destination);
  // The slash at the end keeps a neighbouring folder whose name merely begins the same from
  // passing.
  EXPECT_TRUE(saved.destination->startsWith(live.live_output_directory() + u'/')) << saved.destination->toStdString();
  // A length of more than a second shows that the saved file can be read as media and is not an
  // empty shell.
  EXPECT_GT(test::media_duration(*saved.destination), 1.0);
  EXPECT_FALSE(row_of(live.live_rows(), durable)) << "a saved recording leaves the table";
  EXPECT_FALSE(live.stop_live_item(QStringLiteral("legacy:%1").arg(durable))) << "nothing left to stop";
  // The same call that was refused during the recording now succeeds, as nothing is running for
  // this follow any more.
  live.remove_live_item(QStringLiteral("legacy:%1").arg(durable));
  EXPECT_TRUE(window.log_lines().contains(QStringLiteral("Twitch-Follow entfernt: %1").arg(durable)));
  ASSERT_EQ(twitch.list().size(), 1u);
  EXPECT_EQ(twitch.list()[0].id, stale);

  // Ids the older store does not know are refused, whichever action names them.
  const std::function<void(const QString&)> actions[] = {[&](const QString& id) { live.stop_live_item(id); },
                                                         [&](const QString& id) { live.remove_live_item(id); },
                                                         [&](const QString& id) { live.force_remove_live_item(id); },
                                                         [&](const QString& id) { live.retry_live_item(id); }};
  // Tries an id that was valid until its removal and one that never existed, in both spellings.
  // With four actions that makes eight checks, and each must end in NotFound.
  for (const QString& id : {QStringLiteral("legacy:%1").arg(once), QStringLiteral("999")}) {
    for (const auto& action : actions) EXPECT_THROW(action(id), NotFound) << id.toStdString();
  }
}

}  // namespace
}  // namespace velmora
