// An installation upgraded from an earlier version: its data folder holds the
// Twitch database in the older layout, with a recording that was interrupted
// mid-broadcast, a one-shot, and a queue with Twitch channel links waiting.
// The first start finishes the recording with the real ffmpeg, copies the
// follow and moves the links; a second start on the same folder changes
// nothing further.

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <map>

#include "base/download_layout.h"
#include "base/sqlite.h"
#include "legacy_startup_fixture.h"
#include "live/legacy_follow_migration.h"
#include "live/twitch_store.h"
#include "planning/queue.h"

namespace velmora {
namespace {

const QString STREAM = QStringLiteral("41234567890");
const QString ALPHA = QStringLiteral("https://www.twitch.tv/alpha");
const QString GAMMA = QStringLiteral("https://www.twitch.tv/gamma");
const QString DELTA = QStringLiteral("https://www.twitch.tv/delta");
const QString ORDINARY = test::youtube(QStringLiteral("dQw4w9WgXcQ"));

// The engine for a night when every channel is offline; each call is noted.
const char* const OFFLINE_ENGINE = R"(#!/bin/sh
echo "$*" >> '%1'
case " $* " in *" --dump-single-json "*)
  printf '{"is_live": false, "live_status": "not_live", "id": "none"}\n'; exit 0;;
esac
exit 1
)";

// The table as an earlier version created it: the shorter quality list and
// none of the recording-format columns.
const char* const OLD_SCHEMA = R"(
CREATE TABLE twitch_subscriptions (
 id INTEGER PRIMARY KEY,
 channel_url TEXT NOT NULL UNIQUE,
 preferred_quality TEXT NOT NULL CHECK (preferred_quality IN ('240p', '360p', '480p', '720p', '1080p', 'best')),
 output_directory TEXT NOT NULL,
 enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
 record_automatically INTEGER NOT NULL DEFAULT 1 CHECK (record_automatically IN (0, 1)),
 persistent_follow INTEGER NOT NULL DEFAULT 1 CHECK (persistent_follow IN (0, 1)),
 polling_interval_seconds INTEGER NOT NULL CHECK (polling_interval_seconds > 0),
 status TEXT NOT NULL DEFAULT 'unknown' CHECK (status IN ('unknown', 'offline', 'live', 'error')),
 last_error TEXT,
 active_stream_id TEXT,
 last_checked_at REAL,
 next_poll_at REAL NOT NULL,
 created_at REAL NOT NULL,
 updated_at REAL NOT NULL);
CREATE TABLE twitch_recordings (
 id INTEGER PRIMARY KEY,
 subscription_id INTEGER NOT NULL REFERENCES twitch_subscriptions(id) ON DELETE CASCADE,
 stream_id TEXT NOT NULL,
 title TEXT,
 state TEXT NOT NULL CHECK (state IN ('starting', 'recording', 'retry_wait', 'finished', 'stopped', 'error',
 'interrupted')),
 attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
 next_retry_at REAL,
 downloaded_bytes INTEGER NOT NULL DEFAULT 0 CHECK (downloaded_bytes >= 0),
 speed_bytes_per_second REAL,
 destination TEXT,
 last_error TEXT,
 stopped_by_user INTEGER NOT NULL DEFAULT 0 CHECK (stopped_by_user IN (0, 1)),
 started_at REAL,
 ended_at REAL,
 last_heartbeat_at REAL,
 created_at REAL NOT NULL,
 updated_at REAL NOT NULL,
 UNIQUE (subscription_id, stream_id));
)";

// The members initialised at the bottom use names such as dir and downloads that come from the
// base fixture, which works because base classes are constructed before this class's own members.
class LegacyUpgradeEndToEnd : public ::testing::Test, public test::LegacyStartupFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::have_program(QStringLiteral("ffmpeg")));
    ASSERT_TRUE(test::have_program(QStringLiteral("ffprobe")));
    engine = dir.file(QStringLiteral("engine/yt-dlp"));
    // The script's %1 becomes the path of the call log, so each engine run appends its arguments
    // there as one line. A call with --dump-single-json gets an offline answer and exit code 0;
    // any other call, such as a recording, exits with 1.
    test::write_text(engine, QString::fromLatin1(OFFLINE_ENGINE).arg(engine_calls));
    // A freshly written text file is not executable, so the owner's execute bit is added to the
    // existing permissions; without it the script could not be started as a program.
    QFile::setPermissions(engine, QFile::permissions(engine) | QFileDevice::ExeOwner);
  }
  void TearDown() override {
    // If an assertion ends the test early, a capture probe may still be held at the gate, so it is
    // let go before the controller is closed. After a complete run the gate was already released
    // and the controller is null, which the check below allows for.
    captures_checked.release();
    if (controller) controller->close();
    controller.reset();
  }

  // What the earlier version left: its database, the recorder's working file
  // in the subscription's folder, and the queue.
  void leave_earlier_version() {
    // ffmpeg does not create missing directories, so the folder has to exist before it writes the
    // working file.
    QDir().mkpath(old_folder);
    QProcess ffmpeg;
    // Makes three seconds of test picture and tone as MPEG-TS, a real media file that the first
    // start can hand to ffmpeg. A dummy file would not do, because the finished recording's
    // duration is measured later.
    ffmpeg.start(test::FFMPEG, {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                                QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                QStringLiteral("testsrc=duration=3:size=160x90:rate=10"), QStringLiteral("-f"),
                                QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("sine=duration=3"),
                                QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-c:a"),
                                QStringLiteral("aac"), QStringLiteral("-f"), QStringLiteral("mpegts"), working_file});
    // The result is false on a timeout and also when ffmpeg never started. A failed ASSERT here
    // leaves only this helper, not the test, which is why the test asks HasFailure() right after
    // calling it.
    ASSERT_TRUE(ffmpeg.waitForFinished(60000));
    ASSERT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
    // The finished recording is later held to the same lower bound, so checking the source first
    // separates a bad input from a bad conversion.
    ASSERT_GT(test::media_duration(working_file), 1.0);

    {
      QDir().mkpath(paths.root);
      SqliteConnection::Options plain;
      plain.wal = false;
      SqliteConnection old(paths.twitch_database(), plain);
      old.exec(QString::fromLatin1(OLD_SCHEMA));
      const double at = 1735689600.0;
      // The fifth bound value is persistent_follow. It is 1 here, which makes alpha the durable
      // subscription that must become a follow; enabled and record_automatically are fixed at 1 in
      // the statement.
      old.execute(QStringLiteral("INSERT INTO twitch_subscriptions (id, channel_url, preferred_quality, "
                                 "output_directory, enabled, record_automatically, persistent_follow, "
                                 "polling_interval_seconds, status, active_stream_id, last_checked_at, next_poll_at, "
                                 "created_at, updated_at) VALUES (?, ?, ?, ?, 1, 1, ?, 60, 'live', ?, ?, ?, ?, ?)"),
                  {qint64(1), ALPHA, QStringLiteral("1080p"), old_folder, qint64(1), STREAM, at, at, at, at});
      // The same statement with persistent_follow bound to 0 and no active stream: this is the
      // one-shot, which the first start must drop instead of turning into a follow.
      old.execute(QStringLiteral("INSERT INTO twitch_subscriptions (id, channel_url, preferred_quality, "
                                 "output_directory, enabled, record_automatically, persistent_follow, "
                                 "polling_interval_seconds, status, active_stream_id, last_checked_at, next_poll_at, "
                                 "created_at, updated_at) VALUES (?, ?, ?, ?, 1, 1, ?, 60, 'offline', ?, ?, ?, ?, ?)"),
                  {qint64(2), QStringLiteral("https://www.twitch.tv/once"), QStringLiteral("best"), old_folder,
                   qint64(0), SqlNull{}, at, at, at, at});
      // The id 7 is set explicitly so the test can tell that this very row was finished and not
      // replaced by a new one. The destination column is left NULL, so the row does not name the
      // working file; what they share is the subscription's folder and the stream id in the file
      // name.
      old.execute(QStringLiteral("INSERT INTO twitch_recordings (id, subscription_id, stream_id, title, state, "
                                 "attempt_count, downloaded_bytes, started_at, last_heartbeat_at, created_at, "
                                 "updated_at) VALUES (7, 1, ?, 'Show', 'recording', 1, ?, ?, ?, ?, ?)"),
                  {STREAM, QFileInfo(working_file).size(), at, at, at, at});
      old.close();
    }

    // The queue is written through the application's own class, so unlike the Twitch database it
    // is not in an older layout. It is closed again before the controller opens the same file.
    DownloadQueue queue(paths.database());
    queue.enqueue(QueueEntryInput(GAMMA), std::nullopt, QStringLiteral("video"), QStringLiteral("best"));
    // The address is deliberately spelled differently from DELTA, and the audio and flac choice
    // must survive the move into a capture request.
    queue.enqueue(QueueEntryInput(QStringLiteral("https://twitch.tv/Delta/")), std::nullopt, QStringLiteral("audio"),
                  QStringLiteral("flac"));
    queue.enqueue(QueueEntryInput(ORDINARY), std::nullopt, QStringLiteral("audio"), QStringLiteral("mp3"));
    queue.close();
  }

  // The addresses probed so far (the runtime thread adds to them).
  QStringList probed() {
    // The list is copied into the return value while the guard still holds the lock, so callers
    // work on their own copy and need no lock.
    std::lock_guard guard(test::script_lock());
    return prober.probed;
  }

  // Rows of a query on a closed store, one line each.
  static QStringList rows_of(const QString& database, const QString& sql) {
    // Opening read-only keeps the act of taking a snapshot from changing the store it describes.
    SqliteConnection::Options read_only;
    read_only.read_only = true;
    SqliteConnection db(database, read_only);
    QStringList lines;
    for (const SqlRow& row : db.query(sql)) {
      QStringList values;
      for (int i = 0; i < row.size(); ++i) {
        const SqlValue& value = row.at(i);
        // Each cell becomes text by its stored type, with reals fixed to three decimals so that
        // equal values give equal strings. For example 7, 'finished' and a null become
        // "7|finished|NULL". Any other type also falls through to NULL.
        if (const auto* n = std::get_if<qint64>(&value)) {
          values << QString::number(*n);
        } else if (const auto* t = std::get_if<QString>(&value)) {
          values << *t;
        } else if (const auto* d = std::get_if<double>(&value)) {
          values << QString::number(*d, 'f', 3);
        } else {
          values << QStringLiteral("NULL");
        }
      }
      lines << values.join(u'|');
    }
    db.close();
    return lines;
  }

  // Everything the two stores and the queue hold that a start could change,
  // and every media file with its size, taken while no controller runs.
  struct Snapshot {
    QStringList twitch_subscriptions, twitch_recordings, follows, captures, live_recordings, queue;
    std::map<QString, qint64> files;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot() {
    Snapshot s;
    // Poll times, status and updated_at are left out because every run may change them through its
    // checks. The last three columns do not exist in the old table, so this query works only after
    // a start has upgraded the file.
    s.twitch_subscriptions = rows_of(
        paths.twitch_database(), QStringLiteral("SELECT id, channel_url, preferred_quality, output_directory, enabled, "
                                                "persistent_follow, recording_mode, video_container, audio_format "
                                                "FROM twitch_subscriptions ORDER BY id"));
    s.twitch_recordings =
        rows_of(paths.twitch_database(), QStringLiteral("SELECT id, subscription_id, stream_id, state, destination, "
                                                        "last_error FROM twitch_recordings ORDER BY id"));
    // The join replaces the channel's row id with platform and key, so a follow that pointed to
    // another channel would show up as a difference.
    s.follows = rows_of(paths.live_database(),
                        QStringLiteral("SELECT f.id, c.platform, c.channel_key, f.enabled, f.auto_record, "
                                       "f.preferred_quality FROM live_follows f JOIN live_channels c "
                                       "ON c.id = f.channel_id ORDER BY f.id"));
    s.captures = rows_of(paths.live_database(),
                         QStringLiteral("SELECT id, requested_url FROM live_capture_requests ORDER BY id"));
    s.live_recordings =
        rows_of(paths.live_database(), QStringLiteral("SELECT id, status FROM live_recordings ORDER BY id"));
    s.queue = rows_of(paths.database(),
                      QStringLiteral("SELECT id, source_value, status, media_type, format_or_quality FROM queue_items "
                                     "ORDER BY id"));
    // Both roots are walked with their subfolders because the recording moves from the old folder
    // to the live folder; a leftover or a duplicate in either one adds an entry. Hidden files are
    // not listed by this filter.
    for (const QString& root : {downloads, old_folder}) {
      QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
      while (it.hasNext()) {
        const QFileInfo info(it.next());
        s.files[info.absoluteFilePath()] = info.size();
      }
    }
    return s;
  }

  QString old_folder = dir.file(QStringLiteral("old-recordings"));
  // Built from old_folder, so it must stay declared after it: members are initialised in
  // declaration order. The name carries the stream id in square brackets and the same title, Show,
  // as the recording row.
  QString working_file =
      QDir(old_folder).filePath(QStringLiteral("Twitch - alpha - Show [%1] - 20250101.ts").arg(STREAM));
  QString engine_calls = dir.file(QStringLiteral("engine-calls.txt"));
  DownloadLayout layout = download_layout(downloads, true);
  test::Gate captures_checked;
};

// The first part follows each leftover to its new place while the controller runs, and the second
// part repeats the start to prove that the upgrade does not run again on its own results.
TEST_F(LegacyUpgradeEndToEnd, TheFirstStartFinishesWhatWasLeftAndASecondStartChangesNothing) {
  leave_earlier_version();
  ASSERT_FALSE(HasFailure());

  // ---- first start
  // The captures are checked (and then end) only once the test has seen them.
  prober.on_probe = [this](const QString& url) {
    // Only the follow's own channel passes freely. The probes of gamma and delta wait here,
    // because a finished offline check removes the capture request that the test still wants to
    // read. The callback is set before start() so that no probe can slip past it.
    if (url != ALPHA) captures_checked.arrive_and_wait();
  };
  start();
  LiveBridge& live = controller->live();
  TwitchSubscriptionStore* twitch = live.twitch_store();
  ASSERT_NE(twitch, nullptr) << new_lines().join(u'\n').toStdString();
  // The exact count of 1 matters: two subscriptions were stored, and only the durable one may be
  // carried over. The line is expected as soon as start() has returned, without waiting.
  EXPECT_TRUE(new_lines().contains(
      QStringLiteral("1 vorhandene Twitch-Follow(s) in die neue plattformübergreifende Live-Verwaltung übernommen.")))
      << new_lines().join(u'\n').toStdString();
  EXPECT_TRUE(new_lines().contains(QStringLiteral("1 alte Einmal-Live-Aufnahme(n) beim Programmstart verworfen.")));

  // The interrupted recording is finished from the temporary folder into the
  // live folder, in the container the subscription's defaults name.
  std::optional<TwitchRecordingSession> session;
  // Finishing runs in the background with a real ffmpeg, so the row is polled for up to 60
  // seconds. The session is kept outside the lambda so that the checks below use the row that met
  // the condition.
  ASSERT_TRUE(eventually(
      [&] {
        session = twitch->latest_recording(1);
        return session && session->state == u"finished";
      },
      60000))
      << window.log_lines().join(u'\n').toStdString();
  EXPECT_EQ(session->id, 7);
  EXPECT_EQ(session->stream_id, STREAM);
  ASSERT_TRUE(session->destination);
  const QString destination = *session->destination;
  EXPECT_EQ(QFileInfo(destination).absolutePath(), QDir(layout.live_directory).absolutePath());
  EXPECT_TRUE(destination.endsWith(QStringLiteral(".mkv"))) << destination.toStdString();
  EXPECT_GT(test::media_duration(destination), 1.0) << destination.toStdString();
  EXPECT_FALSE(QFileInfo::exists(working_file)) << "the working file moved with its subscription";
  // Both folders are searched for half-finished output, because the recording changed folders
  // before it was finished.
  EXPECT_TRUE(broadcast_pieces(layout.in_progress_directory, STREAM, QStringLiteral(".finalizing.")).isEmpty());
  EXPECT_TRUE(broadcast_pieces(old_folder, STREAM, QStringLiteral(".finalizing.")).isEmpty());

  // The durable subscription is a follow now and the older service leaves it
  // alone; the one-shot is gone from both stores.
  const std::vector<TwitchSubscription> subscriptions = twitch->list();
  ASSERT_EQ(subscriptions.size(), 1u);
  EXPECT_EQ(subscriptions[0].id, 1);
  // Disabled but still listed: the row remains for its recording, while the follow alone decides
  // about alpha from now on.
  EXPECT_FALSE(subscriptions[0].enabled);
  EXPECT_EQ(subscriptions[0].output_directory, live.live_temp_directory());
  const std::vector<LiveFollow> follows = live.store().list_follows();
  ASSERT_EQ(follows.size(), 1u);
  const LiveChannel followed = live.store().get_channel(follows[0].channel_id);
  EXPECT_EQ(followed.platform, QStringLiteral("twitch"));
  EXPECT_EQ(followed.channel_key, QStringLiteral("alpha"));
  EXPECT_EQ(live.store().get_meta(MIGRATION_KEY), MIGRATION_COMPLETE);

  // The two channel links are one-shot captures; the ordinary link waits.
  std::vector<LiveCaptureRequest> captures = live.store().list_capture_requests();
  ASSERT_EQ(captures.size(), 2u);
  std::map<QString, LiveCaptureRequest> by_url;
  // Keyed by address so that the checks do not depend on the order in which the store lists the
  // captures.
  for (const LiveCaptureRequest& capture : captures) by_url[capture.requested_url] = capture;
  // This has to come before the lookups below, since operator[] on a map would insert an empty
  // request for a missing address and hide the real cause.
  ASSERT_TRUE(by_url.count(GAMMA) && by_url.count(DELTA));
  EXPECT_EQ(by_url[GAMMA].recording_mode, RecordingMode::video);
  EXPECT_EQ(by_url[DELTA].recording_mode, RecordingMode::audio);
  EXPECT_EQ(by_url[DELTA].audio_format, QStringLiteral("flac"));
  const std::vector<QueueItem> waiting = controller->queue().list_items();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].value, ORDINARY);
  EXPECT_EQ(waiting[0].status, queue_status::PENDING);
  // From here on the two captures may vanish at any moment, so everything that reads them stands
  // above this line.
  captures_checked.release();

  // Everyone is offline: the follow is checked, and each capture ends after
  // its one check; nothing records.
  const QString capture_ended = QStringLiteral("Einmalige Live-Prüfung beendet: offline");
  // All three conditions are needed: both captures logged their end, their requests are gone from
  // the store, and the follow's own check has been recorded as offline.
  ASSERT_TRUE(eventually(
      [&] {
        return window.log_lines().count(capture_ended) == 2 && live.store().list_capture_requests().empty() &&
               live.store().get_follow(follows[0].id).status == FollowStatus::offline;
      },
      30000))
      << "follow " << to_text(live.store().get_follow(follows[0].id).status).toStdString() << ", probed "
      << probed().join(u' ').toStdString() << "\n"
      << window.log_lines().join(u'\n').toStdString();
  EXPECT_EQ(probed().count(GAMMA), 1);
  EXPECT_EQ(probed().count(DELTA), 1);
  EXPECT_TRUE(launcher.recorders().empty());
  EXPECT_TRUE(live.store().list_recordings().empty());
  // The store must be closed before its files are read directly below, and the live reference is
  // no longer valid once the controller is reset.
  controller->close();
  controller.reset();

  // Each line is the argument list of one engine call. The loop also passes when the engine was
  // not called at all, since it only rules out calls other than probes.
  for (const QString& call : test::read_text(engine_calls).split(u'\n', Qt::SkipEmptyParts)) {
    EXPECT_TRUE(call.contains(QStringLiteral("--dump-single-json")))
        << "only probes, no recording: " << call.toStdString();
  }
  // The older file was brought up to date at opening.
  const QStringList schema =
      rows_of(paths.twitch_database(),
              QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'twitch_subscriptions'"));
  ASSERT_EQ(schema.size(), 1);
  // The old quality list stopped at 1080p and best. SQLite cannot alter a CHECK constraint with
  // ALTER TABLE, so the new value in the stored CREATE text shows that the table definition itself
  // was replaced, not merely extended by columns.
  EXPECT_TRUE(schema[0].contains(QStringLiteral("4320p")));
  EXPECT_TRUE(schema[0].contains(QStringLiteral("audio_format")));
  const Snapshot after_first = snapshot();
  EXPECT_TRUE(after_first.captures.empty());
  EXPECT_EQ(after_first.files.size(), 1u) << "only the finished recording";
  EXPECT_EQ(after_first.files.count(QFileInfo(destination).absoluteFilePath()), 1u);

  // ---- second start on the same folder
  const int probes_before = prober.call_count();
  start();
  LiveBridge& again = controller->live();
  // The first run logged this word, as it did the one checked below, so the check relies on
  // new_lines() covering only the second start.
  EXPECT_FALSE(new_lines().join(u'\n').contains(QStringLiteral("übernommen"))) << new_lines().join(u'\n').toStdString();
  // Nothing is left to drop or to move, so no capture appears.
  EXPECT_FALSE(new_lines().join(u'\n').contains(QStringLiteral("verworfen"))) << new_lines().join(u'\n').toStdString();
  EXPECT_TRUE(again.store().list_capture_requests().empty());
  ASSERT_NE(again.twitch_store(), nullptr);
  EXPECT_EQ(again.twitch_store()->latest_recording(1)->state, QStringLiteral("finished"));
  // Once the follow was checked again, the start-up work of this run is done.
  ASSERT_TRUE(eventually([&] { return prober.call_count() > probes_before; }, 30000))
      << window.log_lines().join(u'\n').toStdString();
  EXPECT_TRUE(launcher.recorders().empty());
  controller->close();
  controller.reset();

  const Snapshot& expected = after_first;
  const Snapshot after_second = snapshot();
  // The parts are compared one by one so that a failure names the store or the file list that
  // changed.
  EXPECT_EQ(after_second.twitch_subscriptions, expected.twitch_subscriptions);
  EXPECT_EQ(after_second.twitch_recordings, expected.twitch_recordings);
  EXPECT_EQ(after_second.follows, expected.follows);
  EXPECT_EQ(after_second.captures, expected.captures);
  EXPECT_EQ(after_second.live_recordings, expected.live_recordings);
  EXPECT_EQ(after_second.queue, expected.queue);
  EXPECT_EQ(after_second.files, expected.files);
}

}  // namespace
}  // namespace velmora
