/*
 * Tests the one-time copy of channel follows from the old Twitch subscription database into the
 * live store, and the start-up step that runs the copy and then retires the old subscriptions. The
 * fixture tests build an old SQLite file, run the copy against a fresh live store, and read back
 * the report, the follows and the completion marker; one test feeds rows straight to the
 * conversion. The marker lives in the live store, so a case that needs an unmarked start must drop
 * that store and its file first. The start-up tests add a real TwitchSubscriptionStore and check
 * what happens to subscriptions, one-shots and recorded files.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "base/errors.h"
#include "base/sqlite.h"
#include "fixed_time.h"
#include "live/legacy_follow_migration.h"
#include "live/live_store.h"
#include "live/twitch_store.h"
#include "support.h"

namespace velmora {
namespace {

using test::T0;

// The oldest layout: no mode, container, audio format, auto-record or
// persistent-follow columns.
const char* OLD_TABLE =
    "CREATE TABLE twitch_subscriptions (id INTEGER PRIMARY KEY, channel_url TEXT NOT NULL UNIQUE,"
    " preferred_quality TEXT NOT NULL, output_directory TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1,"
    " polling_interval_seconds INTEGER NOT NULL, status TEXT NOT NULL DEFAULT 'unknown', last_error TEXT,"
    " active_stream_id TEXT, last_checked_at REAL, next_poll_at REAL NOT NULL, created_at REAL NOT NULL,"
    " updated_at REAL NOT NULL);";

// The newest layout, as the last version that used it left it.
const char* FULL_TABLE =
    "CREATE TABLE twitch_subscriptions (id INTEGER PRIMARY KEY, channel_url TEXT NOT NULL UNIQUE,"
    " preferred_quality TEXT NOT NULL, output_directory TEXT NOT NULL, recording_mode TEXT NOT NULL DEFAULT"
    " 'video', video_container TEXT NOT NULL DEFAULT 'mkv', audio_format TEXT NOT NULL DEFAULT 'mp3',"
    " enabled INTEGER NOT NULL DEFAULT 1, record_automatically INTEGER NOT NULL DEFAULT 1, persistent_follow"
    " INTEGER NOT NULL DEFAULT 1, polling_interval_seconds INTEGER NOT NULL, status TEXT NOT NULL DEFAULT"
    " 'unknown', last_error TEXT, active_stream_id TEXT, last_checked_at REAL, next_poll_at REAL NOT NULL,"
    " created_at REAL NOT NULL, updated_at REAL NOT NULL);";

// The row names its columns, so it fits FULL_TABLE but not OLD_TABLE, which lacks several of them.
// `extra` is pasted in as raw SQL, so its text values bring their own quotes. The two-argument
// arg() fills %2 and %3 in one pass, so a percent sign in the link cannot be taken for a
// placeholder. The fixed tail 5000, 1, 1 is next_poll_at, created_at and updated_at.
QString full_row(int id, const QString& url, const QString& extra) {
  // extra: quality, folder, mode, container, audio, enabled, auto, persistent, interval
  return QStringLiteral(
             "INSERT INTO twitch_subscriptions (id, channel_url, preferred_quality, output_directory,"
             " recording_mode, video_container, audio_format, enabled, record_automatically, persistent_follow,"
             " polling_interval_seconds, next_poll_at, created_at, updated_at) VALUES (%1, '%2', %3, 5000, 1, 1);")
      .arg(id)
      .arg(url, extra);
}

// Keeps the old database in a folder of its own, so that the folder's listing shows just that
// database and whatever SQLite puts beside it.
class LegacyMigrationTest : public ::testing::Test {
 protected:
  QString old_path() const { return dir_.file(QStringLiteral("old/twitch.sqlite3")); }
  // The connection closes on return, so the migration opens the file by itself. The SQL creates
  // its table without IF NOT EXISTS, so a second call in one test needs the old folder removed
  // first.
  void make_old(const QString& sql, bool wal = true) {
    QDir().mkpath(dir_.file(QStringLiteral("old")));
    SqliteConnection::Options options;
    options.wal = wal;
    SqliteConnection db(old_path(), options);
    db.exec(sql);
  }
  // Opened on first use and then kept. After live_.reset() and removal of the file, the next call
  // starts an empty store without a marker.
  LiveStore& live() {
    if (!live_) live_ = std::make_unique<LiveStore>(dir_.file(QStringLiteral("live.sqlite3")));
    return *live_;
  }
  // A file that cannot be opened gives an empty array, which differs from the 32-byte digest of a
  // readable one.
  QByteArray old_digest() const {
    QFile file(old_path());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
  }
  // Lists names as well as the database itself, so a leftover "-wal" or "-shm" file would show up
  // in a comparison.
  QStringList old_folder() const { return QDir(dir_.file(QStringLiteral("old"))).entryList(QDir::Files); }
  // ASSERT_* cannot be used in a function that returns a value, so a missing channel is recorded
  // with EXPECT_TRUE and a default follow is returned. `key` is the lower-case channel name, not
  // the link.
  LiveFollow follow_of(const QString& key) {
    const auto channel = live().find_channel(QStringLiteral("twitch"), key);
    EXPECT_TRUE(channel) << key.toStdString();
    if (!channel) return {};
    return *live().find_follow_for_channel(channel->id);
  }

  test::TempDir dir_;
  // Declared after dir_, so it is destroyed first, while the folder holding its file still stands.
  std::unique_ptr<LiveStore> live_;
};

TEST_F(LegacyMigrationTest, NothingToCopyStillCompletes) {
  struct Case {
    const char* name;
    // Run inside the loop rather than while the table is built, because each case first clears the
    // folder the previous one filled.
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"no file", [] {}},
      {"no table", [&] { make_old(QStringLiteral("CREATE TABLE other (x INTEGER);")); }},
      {"only one-shots",
       [&] {
         // The third value from the end is persistent_follow: 0 marks a one-shot recording, which
         // is not a follow to copy.
         make_old(QString::fromUtf8(FULL_TABLE) +
                  full_row(1, "https://www.twitch.tv/once", "'best', '/r', 'video', 'mkv', 'mp3', 1, 1, 0, 60"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store goes before its file is removed. If either survived, the marker set by the
    // previous case would make the next migration stop at once, and that also reports skipped 1,
    // so the case would prove nothing.
    live_.reset();
    QDir(dir_.file(QStringLiteral("old"))).removeRecursively();
    QFile::remove(dir_.file(QStringLiteral("live.sqlite3")));
    c.prepare();
    const LiveMigrationReport report = migrate_legacy_twitch_follows(old_path(), live());
    // `skipped` counts a run that had nothing to copy, not rows: it is 1 even with no file at all,
    // and stays 0 in the next test, where a one-shot row is passed over beside durable ones.
    EXPECT_EQ(report.skipped, 1);
    EXPECT_EQ(report.migrated, 0);
    EXPECT_TRUE(report.errors.isEmpty()) << report.errors.join(u'|').toStdString();
    // Finding nothing still counts as finished, so the marker is set.
    EXPECT_EQ(live().get_meta(MIGRATION_KEY), MIGRATION_COMPLETE);
    EXPECT_TRUE(live().list_follows().empty());
  }
}

TEST_F(LegacyMigrationTest, CopiesDurableFollowsOnceAndLeavesTheOldFileAlone) {
  make_old(QString::fromUtf8(FULL_TABLE) +
           full_row(1, "https://www.twitch.tv/Alpha", "'720P', '/rec/a', 'audio', 'mp4', 'FLAC', 0, 0, 1, 120") +
           full_row(2, "https://twitch.tv/beta/", "'best', '/rec/b', 'video', 'ts', 'mp3', 1, 1, 1, 60") +
           full_row(3, "https://www.twitch.tv/oneshot", "'best', '/rec/c', 'video', 'mkv', 'mp3', 1, 1, 0, 60") +
           full_row(4, "https://www.twitch.tv/gamma", "'1080p', '/rec/g', 'video', 'mkv', 'wav', 1, 1, 1, 30"));
  // Taken after make_old() has closed its connection and before the first migration, so the
  // comparison at the end covers both runs.
  const QByteArray before = old_digest();
  const QStringList files_before = old_folder();

  const LiveMigrationReport first = migrate_legacy_twitch_follows(old_path(), live());
  EXPECT_EQ(first.migrated, 3);
  EXPECT_EQ(first.updated, 0);
  EXPECT_EQ(first.skipped, 0);
  EXPECT_TRUE(first.errors.isEmpty()) << first.errors.join(u'|').toStdString();
  EXPECT_EQ(live().get_meta(MIGRATION_KEY), MIGRATION_COMPLETE);

  // Looked up by the lower-case key, although the old link ends in "Alpha".
  const LiveFollow alpha = follow_of(QStringLiteral("alpha"));
  EXPECT_FALSE(alpha.enabled);
  EXPECT_FALSE(alpha.auto_record);
  EXPECT_EQ(alpha.poll_interval_seconds, 120);
  EXPECT_EQ(alpha.preferred_quality, "720p");
  EXPECT_EQ(alpha.output_directory, "/rec/a");
  EXPECT_EQ(alpha.recording_mode, RecordingMode::audio);
  EXPECT_EQ(alpha.video_container, "mp4");
  EXPECT_EQ(alpha.audio_format, "flac");
  // The copied audio mode is held in recording_mode alone; the override stays at "inherit".
  EXPECT_EQ(alpha.recording_mode_override, "inherit");
  // The canonical link is built with the lower-case key, not carried over as the old row spelled
  // it.
  EXPECT_EQ(live().find_channel(QStringLiteral("twitch"), QStringLiteral("alpha"))->canonical_url,
            "https://www.twitch.tv/alpha");
  EXPECT_EQ(follow_of(QStringLiteral("beta")).video_container, "ts");
  EXPECT_EQ(follow_of(QStringLiteral("gamma")).audio_format, "wav");
  EXPECT_FALSE(live().find_channel(QStringLiteral("twitch"), QStringLiteral("oneshot"))) << "one-shots never copied";

  // The marker from the first run ends this one early: one skip, no updates, and still three
  // follows.
  const LiveMigrationReport second = migrate_legacy_twitch_follows(old_path(), live());
  EXPECT_EQ(second.skipped, 1);
  EXPECT_EQ(second.migrated + second.updated, 0);
  EXPECT_EQ(live().list_follows().size(), 3u);

  EXPECT_EQ(old_digest(), before) << "the old database is never written";
  EXPECT_EQ(old_folder(), files_before) << "no journal or shared-memory file left behind";
}

TEST_F(LegacyMigrationTest, AnExistingFollowIsUpdatedNotDuplicated) {
  make_old(QString::fromUtf8(FULL_TABLE) +
           full_row(1, "https://www.twitch.tv/alpha", "'480p', '/new', 'video', 'mkv', 'mp3', 1, 1, 1, 90"));
  // The channel gets a display name the old table has no column for, so the last check can tell
  // whether the copy overwrote it.
  const LiveChannel channel =
      live().upsert_channel(QStringLiteral("twitch"), QStringLiteral("alpha"),
                            QStringLiteral("https://www.twitch.tv/alpha"), QStringLiteral("Alpha"), T0);
  const LiveFollow existing = live().create_follow(channel.id, QStringLiteral("/old"), {}, T0);
  const LiveMigrationReport report = migrate_legacy_twitch_follows(old_path(), live());
  EXPECT_EQ(report.migrated, 0);
  EXPECT_EQ(report.updated, 1);
  const LiveFollow after = follow_of(QStringLiteral("alpha"));
  // The same id shows that the follow was changed in place rather than deleted and created again.
  EXPECT_EQ(after.id, existing.id);
  EXPECT_EQ(after.preferred_quality, "480p");
  EXPECT_EQ(after.output_directory, "/new");
  EXPECT_EQ(after.poll_interval_seconds, 90);
  EXPECT_EQ(live().list_follows().size(), 1u);
  EXPECT_EQ(live().find_channel(QStringLiteral("twitch"), QStringLiteral("alpha"))->display_name, "Alpha");
}

TEST_F(LegacyMigrationTest, BrokenFilesReportAndLeaveTheMarkerUnset) {
  struct Case {
    const char* name;
    QString sql;
    const char* error;
  };
  // The first case puts a good row ahead of a bad one. Since no follow may result, rows have to be
  // checked before the first is written. The other cases cover a missing column and values the old
  // table accepts but a follow does not.
  const Case cases[] = {
      {"two path segments",
       QString::fromUtf8(FULL_TABLE) +
           full_row(1, "https://www.twitch.tv/fine", "'best', '/r', 'video', 'mkv', 'mp3', 1, 1, 1, 60") +
           full_row(2, "https://www.twitch.tv/a/b", "'best', '/r', 'video', 'mkv', 'mp3', 1, 1, 1, 60"),
       "Legacy Twitch row does not identify one channel: https://www.twitch.tv/a/b"},
      {"no folder column",
       QStringLiteral("CREATE TABLE twitch_subscriptions (id INTEGER PRIMARY KEY, channel_url TEXT);"
                      "INSERT INTO twitch_subscriptions VALUES (1, 'https://www.twitch.tv/x');"),
       "Legacy twitch_subscriptions schema is missing required columns"},
      {"bad mode",
       QString::fromUtf8(FULL_TABLE) +
           full_row(1, "https://www.twitch.tv/x", "'best', '/r', 'both', 'mkv', 'mp3', 1, 1, 1, 60"),
       "recording mode must be one of: video, audio"},
      {"zero interval",
       QString::fromUtf8(FULL_TABLE) +
           full_row(1, "https://www.twitch.tv/x", "'best', '/r', 'video', 'mkv', 'mp3', 1, 1, 1, 0"),
       "poll_interval_seconds must be a positive integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    live_.reset();
    QDir(dir_.file(QStringLiteral("old"))).removeRecursively();
    QFile::remove(dir_.file(QStringLiteral("live.sqlite3")));
    make_old(c.sql);
    const LiveMigrationReport report = migrate_legacy_twitch_follows(old_path(), live());
    // Compares the whole list, so a second error or a changed wording fails as well.
    EXPECT_EQ(report.errors, QStringList{QString::fromUtf8(c.error)});
    EXPECT_EQ(report.migrated, 0);
    EXPECT_TRUE(live().list_follows().empty()) << "a failed inspection copies nothing";
    EXPECT_EQ(live().get_meta(MIGRATION_KEY), std::nullopt);
  }

  // A file that is not a database is reported, never thrown.
  live_.reset();
  // The live store starts fresh again, while the old path is overwritten with plain text in the
  // folder left by the last case.
  QFile::remove(dir_.file(QStringLiteral("live.sqlite3")));
  test::write_text(old_path(), QStringLiteral("not a database at all, just text that is long enough"));
  const LiveMigrationReport garbage = migrate_legacy_twitch_follows(old_path(), live());
  // Only the number of errors is checked, not the wording.
  EXPECT_EQ(garbage.errors.size(), 1);
  EXPECT_EQ(live().get_meta(MIGRATION_KEY), std::nullopt);
}

TEST_F(LegacyMigrationTest, OldLayoutsReadWithDefaults) {
  // Values follow the column order of OLD_TABLE: 1 is enabled, 45 the interval, 77 next_poll_at,
  // and the last two are created_at and updated_at. This file is made without WAL, unlike those of
  // the other tests.
  make_old(QString::fromUtf8(OLD_TABLE) +
               QStringLiteral("INSERT INTO twitch_subscriptions VALUES (5, 'https://www.twitch.tv/Old', 'BEST', '/o',"
                              " 1, 45, 'offline', NULL, NULL, NULL, 77, 1, 2);"),
           false);
  const auto candidates = inspect_legacy_twitch_follows(old_path(), T0);
  ASSERT_EQ(candidates.size(), 1u);
  // Fields not set here keep the struct's defaults, so the equality check also covers what the
  // reader fills in for columns this layout lacks.
  LegacyTwitchFollowCandidate expected;
  expected.legacy_id = 5;
  expected.channel_key = "old";
  expected.canonical_url = "https://www.twitch.tv/old";
  expected.poll_interval_seconds = 45;
  expected.preferred_quality = "best";
  expected.output_directory = "/o";
  expected.video_container = "mkv";
  expected.audio_format = "mp3";
  // The row's own time wins over the T0 passed in.
  expected.next_check_at = 77;
  EXPECT_EQ(candidates.front(), expected);
  // Inspecting sets no marker, so the migration still finds the row to copy.
  const LiveMigrationReport report = migrate_legacy_twitch_follows(old_path(), live());
  EXPECT_EQ(report.migrated, 1);
}

TEST(LegacyCandidates, RowsBecomeCandidatesWithDefaults) {
  // Row 1 leaves out nearly everything, row 2 is a one-shot, and row 3 holds the loose types
  // SQLite can return: a floating-point id, numbers as text and a null.
  const std::vector<QVariantMap> rows{
      {{"channel_url", "https://twitch.tv/A_b"}, {"output_directory", " /x "}},
      {{"id", 2}, {"channel_url", "https://twitch.tv/skip"}, {"output_directory", "/x"}, {"persistent_follow", 0}},
      {{"id", 3.0},
       {"channel_url", "https://twitch.tv/c"},
       {"output_directory", "/y"},
       {"enabled", 0},
       {"record_automatically", QVariant()},
       {"polling_interval_seconds", "600"},
       {"next_poll_at", "12.5"}},
  };
  const auto candidates = legacy_twitch_follow_candidates(rows, T0);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].legacy_id, std::nullopt);
  EXPECT_EQ(candidates[0].channel_key, "a_b");
  // 300 is the default interval for a row without one; the missing check time below becomes the T0
  // passed in.
  EXPECT_EQ(candidates[0].poll_interval_seconds, 300);
  EXPECT_EQ(candidates[0].output_directory, "/x");
  EXPECT_EQ(candidates[0].next_check_at, T0);
  EXPECT_TRUE(candidates[0].enabled);
  EXPECT_EQ(candidates[1].legacy_id, 3);
  EXPECT_FALSE(candidates[1].enabled);
  // A column that is present but null reads as off, whereas the absent `enabled` of row 1 reads as
  // on.
  EXPECT_FALSE(candidates[1].auto_record);
  EXPECT_EQ(candidates[1].poll_interval_seconds, 600);
  EXPECT_EQ(candidates[1].next_check_at, 12.5);

  // Link and folder have no default: a row without either throws instead of being passed over.
  EXPECT_THROW(legacy_twitch_follow_candidates({{{"output_directory", "/x"}}}), InvalidArgument) << "no link";
  EXPECT_THROW(legacy_twitch_follow_candidates({{{"channel_url", "https://twitch.tv/x"}}}), InvalidArgument)
      << "no folder";
}

// ---------------------------------------------------------------- start-up order

class LegacyStartupTest : public LegacyMigrationTest {
 protected:
  QString twitch_path() const { return dir_.file(QStringLiteral("data/twitch.sqlite3")); }
  QString temp() const { return dir_.file(QStringLiteral("media/temp")); }
};

TEST_F(LegacyStartupTest, OneShotsGoFollowsMoveAndOldSubscriptionsStop) {
  {
    // Scoped so that this store is closed before the file is opened again below. alpha is a plain
    // follow, beta a one-shot, and gamma a follow that is switched off.
    TwitchSubscriptionStore twitch(twitch_path());
    twitch.add(QStringLiteral("https://twitch.tv/alpha"), QStringLiteral("/old/a"), {}, T0);
    twitch.add(QStringLiteral("https://twitch.tv/beta"), QStringLiteral("/old/b"), {.persistent_follow = false}, T0);
    twitch.add(QStringLiteral("https://twitch.tv/gamma"), QStringLiteral("/old/g"), {.enabled = false}, T0);
  }
  // A Kick channel, so the discarding of one-shots is seen to reach beyond Twitch.
  const LiveChannel kick = live().upsert_channel(QStringLiteral("kick"), QStringLiteral("k"),
                                                 QStringLiteral("https://kick.com/k"), std::nullopt, T0);
  live().create_capture_request(kick.id, kick.canonical_url, QStringLiteral("/x"), {}, T0);

  TwitchSubscriptionStore twitch(twitch_path());
  const LegacyStartupResult first = prepare_live_stores_at_startup(twitch, live(), temp());
  EXPECT_EQ(first.discarded_one_shots, 2) << "the capture and the one-shot subscription";
  // alpha and gamma; a switched-off follow is copied too and stays off.
  EXPECT_EQ(first.migration.migrated, 2);
  EXPECT_TRUE(first.migration.errors.isEmpty());
  EXPECT_EQ(first.disabled_subscriptions, 1) << "gamma was disabled already";
  // Both remaining subscriptions change folder, including gamma, which did not need disabling.
  EXPECT_EQ(first.moved_to_temp_folder, 2);
  const auto subscriptions = twitch.list();
  ASSERT_EQ(subscriptions.size(), 2u);
  for (const TwitchSubscription& s : subscriptions) {
    EXPECT_FALSE(s.enabled) << s.channel_url.toStdString();
    EXPECT_EQ(s.output_directory, temp());
  }
  // The copy has to read alpha before the old subscription is disabled; the other way round, the
  // new follow would arrive switched off.
  EXPECT_TRUE(follow_of(QStringLiteral("alpha")).enabled);
  EXPECT_FALSE(follow_of(QStringLiteral("gamma")).enabled);
  EXPECT_TRUE(live().list_capture_requests().empty());

  // A second start finds nothing left to do, so every step must report zero and the follows stay
  // as they are.
  const LegacyStartupResult second = prepare_live_stores_at_startup(twitch, live(), temp());
  EXPECT_EQ(second.discarded_one_shots, 0);
  EXPECT_EQ(second.migration.skipped, 1);
  EXPECT_EQ(second.migration.migrated + second.migration.updated, 0);
  EXPECT_EQ(second.disabled_subscriptions, 0);
  EXPECT_EQ(second.moved_to_temp_folder, 0);
  EXPECT_EQ(live().list_follows().size(), 2u);
}

TEST_F(LegacyStartupTest, AFailedCopyKeepsTheOldServiceRecording) {
  {
    TwitchSubscriptionStore twitch(twitch_path());
    twitch.add(QStringLiteral("https://twitch.tv/alpha"), temp(), {}, T0);
  }
  // A follow of the same channel exists, but the live store refuses the
  // copy's values: nothing may be disabled while the copy has errors.
  {
    // Written with raw SQL, past the store's own methods, to plant a folder of nothing but spaces.
    SqliteConnection raw(twitch_path());
    raw.exec(QStringLiteral("UPDATE twitch_subscriptions SET output_directory = '   '"));
  }
  const LiveChannel channel = live().upsert_channel(QStringLiteral("twitch"), QStringLiteral("alpha"),
                                                    QStringLiteral("https://www.twitch.tv/alpha"), std::nullopt, T0);
  live().create_follow(channel.id, QStringLiteral("/x"), {}, T0);
  TwitchSubscriptionStore twitch(twitch_path());
  const LegacyStartupResult result = prepare_live_stores_at_startup(twitch, live(), temp());
  EXPECT_EQ(result.migration.errors, QStringList{QStringLiteral("output_directory is required")});
  // alpha already has a follow in the live store, yet that alone is not enough to switch the old
  // subscription off.
  EXPECT_EQ(result.disabled_subscriptions, 0);
  EXPECT_TRUE(twitch.list().front().enabled);
  EXPECT_EQ(live().get_meta(MIGRATION_KEY), std::nullopt);
}

TEST_F(LegacyStartupTest, AnUnfinishedRecordingsPiecesMoveWithItsSubscription) {
  const QString old_a = dir_.file(QStringLiteral("old/a"));
  const QString old_b = dir_.file(QStringLiteral("old/b"));
  // The stream id in brackets ties a file to its broadcast. Just the file name is returned, so a
  // test can look for it in either folder.
  const auto piece = [](const QString& folder, const QString& stream) {
    const QString path = QDir(folder).filePath(QStringLiteral("Twitch - x - Show [%1] - 20250101.mp4").arg(stream));
    test::write_text(path, QStringLiteral("piece"));
    return QFileInfo(path).fileName();
  };
  {
    TwitchSubscriptionStore twitch(twitch_path());
    // alpha: an unfinished broadcast and an earlier, finished one in its folder.
    const qint64 alpha = twitch.add(QStringLiteral("https://twitch.tv/alpha"), old_a, {}, T0).id;
    // A probe yields the event, claiming it starts a recording, and the state closes it. s0 goes
    // through all three steps; s1 and s2 stop after the claim and so count as unfinished.
    const auto done = twitch.record_probe(alpha, {true, QStringLiteral("s0")}, T0).event;
    twitch.set_recording_state(twitch.claim_recording_start(*done, T0)->id, QStringLiteral("finished"));
    const auto open = twitch.record_probe(alpha, {true, QStringLiteral("s1")}, T0 + 1000).event;
    ASSERT_TRUE(twitch.claim_recording_start(*open, T0 + 1000));
    // beta: its piece's name is taken in the new folder already.
    const qint64 beta = twitch.add(QStringLiteral("https://twitch.tv/beta"), old_b, {}, T0).id;
    ASSERT_TRUE(twitch.claim_recording_start(*twitch.record_probe(beta, {true, QStringLiteral("s2")}, T0).event, T0));
  }
  const QString moved = piece(old_a, QStringLiteral("s1"));
  const QString finished = piece(old_a, QStringLiteral("s0"));
  const QString blocked = piece(old_b, QStringLiteral("s2"));
  // Names depend only on the stream id, so this file has the same name as beta's piece and
  // occupies its place in the new folder.
  piece(temp(), QStringLiteral("s2"));

  TwitchSubscriptionStore twitch(twitch_path());
  const LegacyStartupResult result = prepare_live_stores_at_startup(twitch, live(), temp());
  // Only alpha moves; beta is held back by the name clash.
  EXPECT_EQ(result.moved_to_temp_folder, 1);
  EXPECT_TRUE(QFileInfo::exists(QDir(temp()).filePath(moved)));
  EXPECT_FALSE(QFileInfo::exists(QDir(old_a).filePath(moved)));
  EXPECT_TRUE(QFileInfo::exists(QDir(old_a).filePath(finished))) << "a finished broadcast's file stays";
  EXPECT_TRUE(QFileInfo::exists(QDir(old_b).filePath(blocked)));
  for (const TwitchSubscription& s : twitch.list()) {
    // The subscription's folder and its unfinished piece must stay together: alpha points to the
    // temp folder, beta still to old_b.
    EXPECT_EQ(s.output_directory, s.channel_url.endsWith(u"alpha") ? temp() : old_b)
        << "a piece that cannot move keeps its subscription where the piece is";
  }
}

}  // namespace
}  // namespace velmora
