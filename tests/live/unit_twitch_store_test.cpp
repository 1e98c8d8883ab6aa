/*
 * Checks the rules that decide when a Twitch channel is polled and when a broadcast may be
 * recorded, against a real SQLite file in a temporary folder. A link is normalised first and then
 * identifies its subscription. Probe results update the status and the next poll time and yield an
 * event for a new broadcast, and a claim turns such an event into a recording session that the
 * retry, progress, stop and recovery calls move on. Most calls are given a time relative to T0, so
 * delays are tested without waiting. Steps within a test often build on the rows left by earlier
 * ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <atomic>
#include <functional>
#include <thread>

#include "base/errors.h"
#include "base/sqlite.h"
#include "fixed_time.h"
#include "live/twitch_store.h"
#include "support.h"

namespace velmora {
namespace {

using test::T0;

// Runs `call` and gives the message of the InvalidArgument it throws ("" when none).
using test::invalid_message;

// Text that does not parse gives an empty object, so a typo in a test would look like metadata
// without any fields.
QJsonObject json(const char* text) {
  return QJsonDocument::fromJson(QByteArray(text)).object();
}

class TwitchStoreTest : public ::testing::Test {
 protected:
  QString db_path() const { return dir_.file(QStringLiteral("data/twitch.sqlite3")); }
  // Opens the file on first use, which lets a test put an old database in place beforehand or
  // reset store_ to reopen the same file. The first call is not guarded against other threads, so
  // it must happen before any are started.
  TwitchSubscriptionStore& store() {
    if (!store_) store_ = std::make_unique<TwitchSubscriptionStore>(db_path());
    return *store_;
  }
  // Adding at T0 makes the subscription due at T0, the base for the poll times expected below.
  TwitchSubscription add(const QString& channel, TwitchSubscriptionOptions options = {}) {
    return store().add(QStringLiteral("https://www.twitch.tv/") + channel, dir_.file(QStringLiteral("out")), options,
                       T0);
  }
  LiveStreamEvent event_of(const TwitchSubscription& s, const QString& stream) {
    LiveStreamEvent event;
    event.subscription_id = s.id;
    event.channel_url = s.channel_url;
    event.stream_id = stream;
    return event;
  }

  test::TempDir dir_;
  std::unique_ptr<TwitchSubscriptionStore> store_;
};

// ---------------------------------------------------------------- link rule

TEST(TwitchChannelUrl, NormalisesOrRejects) {
  struct Case {
    const char* input;
    const char* expected;  // canonical link, or the failure message
  };
  // Upper case, query, fragment and trailing slash vanish from the result. Port 443 passes with
  // https while 8080 is refused, and a port that is no number has its own message. Subdomains such
  // as m. and hosts that merely end in the same letters are refused. Directory has only permitted
  // letters but is still rejected as a channel.
  const Case cases[] = {
      {"https://WWW.Twitch.TV/Some_Streamer/?x=1#chat", "https://www.twitch.tv/some_streamer"},
      {"  http://twitch.tv/abc123  ", "https://www.twitch.tv/abc123"},
      {"https://twitch.tv:443/abc", "https://www.twitch.tv/abc"},
      {"", "Enter a public Twitch channel URL"},
      {"https://twitch.tv/a\nb", "Enter a public Twitch channel URL"},
      {"https://twitch.tv:abc/x", "Enter a valid public Twitch channel URL"},
      {"ftp://twitch.tv/abc", "Twitch channel URLs must start with http:// or https://"},
      {"twitch.tv/abc", "Twitch channel URLs must start with http:// or https://"},
      {"https://user:pw@twitch.tv/abc", "Twitch channel URL must not include credentials or a custom port"},
      {"https://twitch.tv:8080/abc", "Twitch channel URL must not include credentials or a custom port"},
      {"https://m.twitch.tv/abc", "Only public Twitch channel links are supported"},
      {"https://eviltwitch.tv/abc", "Only public Twitch channel links are supported"},
      {"https://twitch.tv/abc/videos", "The URL must point directly to one Twitch channel"},
      {"https://twitch.tv/", "The URL must point directly to one Twitch channel"},
      {"https://twitch.tv/some.name", "The URL must point directly to a valid Twitch channel"},
      {"https://twitch.tv/some-name", "The URL must point directly to a valid Twitch channel"},
      {"https://twitch.tv/p", "The URL must point directly to a valid Twitch channel"},
      {"https://twitch.tv/Directory", "The URL must point directly to a valid Twitch channel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    QString got;
    try {
      got = normalize_twitch_channel_url(QString::fromUtf8(c.input));
    } catch (const InvalidArgument& error) {
      got = error.message();
    }
    EXPECT_EQ(got, QString::fromUtf8(c.expected));
  }
}

TEST(TwitchProbeMetadata, ReadsLiveStateIdsAndStartTime) {
  struct Case {
    const char* metadata;
    TwitchProbeResult expected;
  };
  // A present live_status outranks is_live, so is_upcoming means not live even beside is_live
  // true. release_timestamp outranks timestamp: the text "12.5" wins over 3, and an unusable true
  // gives no start time instead of falling back to 3. Ids and titles are trimmed, and blank ones
  // count as absent.
  const Case cases[] = {
      {R"({"is_live": true, "id": " 42 ", "title": " Hi ", "timestamp": 5})", {true, "42", "Hi", 5.0}},
      {R"({"live_status": "IS_LIVE", "id": "7", "release_timestamp": "12.5", "timestamp": 3})",
       {true, "7", std::nullopt, 12.5}},
      {R"({"live_status": "live", "id": "", "release_timestamp": true, "timestamp": 3})",
       {true, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"is_live": "true", "live_status": "is_upcoming", "id": "9"})", {false, "9", std::nullopt, std::nullopt}},
      {R"({"is_live": true, "live_status": "is_upcoming", "id": "9"})", {false, "9", std::nullopt, std::nullopt}},
      {R"({"live_status": "was_live", "title": "  "})", {false, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata);
    EXPECT_EQ(probe_result_from_metadata(json(c.metadata)), c.expected);
  }
}

// ---------------------------------------------------------------- subscriptions

TEST_F(TwitchStoreTest, AddValidatesEveryValue) {
  // Changes one value of otherwise valid options, so the message can only come from that value.
  // The channel is the same each time, which works because each of these calls must fail before it
  // stores anything.
  auto with = [&](const std::function<void(TwitchSubscriptionOptions&)>& change, QString folder = "x") {
    TwitchSubscriptionOptions options;
    change(options);
    return invalid_message([&] { store().add(QStringLiteral("https://twitch.tv/abc"), folder, options, T0); });
  };
  // The allowed values are listed in text order, not by height, which is why 240p comes after
  // 2160p.
  EXPECT_EQ(with([](auto& o) { o.preferred_quality = "999p"; }),
            "Twitch quality must be one of: 1080p, 1440p, 2160p, 240p, 360p, 4320p, 480p, 720p, best, max");
  EXPECT_EQ(with([](auto& o) { o.recording_mode = "both"; }), "Twitch recording mode must be video or audio");
  EXPECT_EQ(with([](auto& o) { o.video_container = "avi"; }), "Twitch video container must be mkv, mp4 or ts");
  EXPECT_EQ(with([](auto& o) { o.audio_format = "ogg"; }), "Twitch audio format must be mp3, wav or flac");
  EXPECT_EQ(with([](auto&) {}, "  "), "A Twitch recording output directory is required");
  EXPECT_EQ(with([](auto& o) { o.polling_interval_seconds = 0; }),
            "Twitch polling interval must be a positive number of seconds");
  // Shows that the rejected calls left no row behind. A leftover would also make the valid add of
  // the same channel below fail.
  EXPECT_TRUE(store().list().empty());

  TwitchSubscriptionOptions options;
  // Spaces and upper case are removed before the value is checked and stored.
  options.preferred_quality = " 4320P ";
  options.video_container = "MP4";
  const TwitchSubscription s = store().add(QStringLiteral("https://twitch.tv/Abc"), "~/rec", options, T0);
  EXPECT_EQ(s.channel_url, "https://www.twitch.tv/abc");
  EXPECT_EQ(s.preferred_quality, "4320p");
  EXPECT_EQ(s.video_container, "mp4");
  EXPECT_FALSE(s.output_directory.startsWith(u'~'));
  EXPECT_EQ(s.status, "unknown");
  EXPECT_EQ(s.next_poll_at, T0);
  // Another scheme, host spelling and letter case still give the same normalised link, so this is
  // a duplicate. The lookup below normalises its argument in the same way.
  EXPECT_EQ(invalid_message([&] { store().add(QStringLiteral("http://www.twitch.tv/ABC/"), "x", {}, T0); }),
            "Twitch channel is already subscribed: https://www.twitch.tv/abc");
  EXPECT_EQ(store().get_by_channel_url(QStringLiteral("https://twitch.tv/ABC"))->id, s.id);
  EXPECT_FALSE(store().get_by_channel_url(QStringLiteral("https://twitch.tv/other")).has_value());
}

TEST_F(TwitchStoreTest, UpdateReschedulesOnlyWhenEnabledOrIntervalChanges) {
  const TwitchSubscription a = add("aaa");
  const TwitchSubscription b = add("bbb");
  store().record_probe(a.id, {false}, T0);  // next poll T0 + 60
  struct Step {
    TwitchSubscriptionChanges changes;
    double at;
    double expected_next_poll;
  };
  // The steps run on one row, so each expectation includes the ones before it. Changing the
  // quality or disabling keeps T0 + 60. Enabling makes the row due at once, at T0 + 7. An interval
  // of 60 is what already applies, so nothing moves, while 90 is a real change and makes it due at
  // T0 + 9.
  const Step steps[] = {
      {{.preferred_quality = "720p"}, T0 + 5, T0 + 60},
      {{.enabled = false}, T0 + 6, T0 + 60},
      {{.enabled = true}, T0 + 7, T0 + 7},
      {{.polling_interval_seconds = 60}, T0 + 8, T0 + 7},
      {{.polling_interval_seconds = 90}, T0 + 9, T0 + 9},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(store().update(a.id, step.changes, step.at).next_poll_at, step.expected_next_poll);
  }
  EXPECT_EQ(store().get(a.id).preferred_quality, "720p");
  // The new link is normalised before it is compared with the other rows, and the refused change
  // leaves the old link in place.
  EXPECT_EQ(invalid_message([&] { store().update(a.id, {.channel_url = "https://twitch.tv/BBB"}, T0); }),
            "Twitch channel is already subscribed: https://www.twitch.tv/bbb");
  EXPECT_EQ(store().get(a.id).channel_url, "https://www.twitch.tv/aaa");
  EXPECT_THROW(store().update(999, {}, T0), NotFound);
  EXPECT_THROW(store().remove(999), NotFound);
  store().remove(b.id);
  EXPECT_EQ(store().list().size(), 1u);
}

TEST_F(TwitchStoreTest, DueListsEnabledSubscriptionsByPollTime) {
  const TwitchSubscription a = add("aaa");
  const TwitchSubscription b = add("bbb");
  const TwitchSubscription c = add("ccc");
  store().record_probe(a.id, {false}, T0 - 50);  // due at T0 + 10
  // This row would be due since T0, so only being disabled keeps it off the list.
  store().update(c.id, {.enabled = false}, T0);
  std::vector<qint64> ids;
  for (const auto& s : store().due(T0 + 10)) ids.push_back(s.id);
  // Ordered by due time and not by id: b has been due since T0, a only since T0 - 50 + 60 = T0 +
  // 10. The limit is inclusive, so one second earlier only b is returned.
  EXPECT_EQ(ids, (std::vector<qint64>{b.id, a.id}));
  EXPECT_EQ(store().due(T0 + 9).size(), 1u);
  EXPECT_EQ(store().list(true).size(), 2u);
}

TEST_F(TwitchStoreTest, ProbesReportEachBroadcastOnce) {
  const TwitchSubscription s = add("aaa");
  struct Step {
    TwitchProbeResult result;
    bool event;
    const char* status;
  };
  // An event comes when the live id differs from the stored active one. The second s1 is silent,
  // going offline clears the id so that s1 is reported again, and s2 counts as new without an
  // offline probe in between.
  const Step steps[] = {
      {{true, "s1", "t"}, true, "live"}, {{true, "s1"}, false, "live"}, {{false}, false, "offline"},
      {{true, "s1"}, true, "live"},      {{true, "s2"}, true, "live"},
  };
  double at = T0;
  for (const Step& step : steps) {
    at += 100;
    const PollRecord record = store().record_probe(s.id, step.result, at);
    EXPECT_EQ(record.event.has_value(), step.event);
    EXPECT_EQ(record.subscription.status, step.status);
    EXPECT_EQ(record.subscription.next_poll_at, at + 60);
    EXPECT_EQ(record.subscription.active_stream_id, step.result.stream_id);
  }
  // Without an id a broadcast could not be told from the previous one, so the result is refused
  // instead of stored.
  EXPECT_EQ(invalid_message([&] {
              store().record_probe(s.id, {true, std::nullopt}, at);
            }),
            "Live Twitch metadata did not include a stream ID");
  EXPECT_EQ(store().record_error(s.id, "  boom ", at + 1).last_error, "boom");
  EXPECT_EQ(store().get(s.id).status, "error");

  store().update(s.id, {.enabled = false}, at);
  // s9 would be a new broadcast, but a disabled subscription takes neither results nor errors. The
  // row therefore still holds boom and s2 afterwards.
  const PollRecord ignored = store().record_probe(s.id, {true, "s9"}, at + 500);
  EXPECT_FALSE(ignored.event.has_value());
  EXPECT_EQ(store().record_error(s.id, "x", at + 500).last_error, "boom");
  EXPECT_EQ(store().get(s.id).active_stream_id, "s2") << "the disabled probe changed nothing";
}

// ---------------------------------------------------------------- recordings

TEST_F(TwitchStoreTest, ClaimsFollowTheSessionState) {
  const TwitchSubscription s = add("aaa");
  // The first claim creates the session and counts as attempt 1. While it is starting, a second
  // claim for the same broadcast gets nothing.
  const auto first = store().claim_recording_start(event_of(s, "s1"), T0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, "starting");
  EXPECT_EQ(first->attempt_count, 1);
  EXPECT_FALSE(store().claim_recording_start(event_of(s, "s1"), T0 + 1)) << "already starting";

  store().schedule_recording_retry(first->id, "cut", T0 + 10);  // retry at T0 + 25
  EXPECT_FALSE(store().claim_recording_start(event_of(s, "s1"), T0 + 24));
  LiveStreamEvent titled = event_of(s, "s1");
  titled.title = "New title";
  // The retry time itself is enough, one second before is not. A new claim reuses the same row,
  // raises the attempt count, clears the error and the retry time, and takes over the event's
  // title.
  const auto second = store().claim_recording_start(titled, T0 + 25);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->attempt_count, 2);
  EXPECT_EQ(second->last_error, std::nullopt);
  EXPECT_EQ(second->next_retry_at, std::nullopt);
  EXPECT_EQ(second->title, "New title");

  for (const char* state : {"recording", "finished", "stopped"}) {
    // The claim comes almost a thousand seconds later, so it is the state that blocks it and not a
    // waiting time.
    store().set_recording_state(first->id, state, std::nullopt, std::nullopt, std::nullopt, T0 + 30);
    EXPECT_FALSE(store().claim_recording_start(event_of(s, "s1"), T0 + 999)) << state;
  }
  for (const char* state : {"error", "interrupted", "retry_wait"}) {
    // A successful claim puts the session back to starting, so each round has to set its state
    // anew.
    store().set_recording_state(first->id, state, std::nullopt, std::nullopt, std::nullopt, T0 + 30);
    EXPECT_TRUE(store().claim_recording_start(event_of(s, "s1"), T0 + 999)) << state;
  }
  // A user stop is final for this broadcast: later claims fail however much time has passed, and a
  // retry that is scheduled afterwards leaves the state as it is.
  const auto stopped = store().stop_recording(first->id, T0 + 1000);
  EXPECT_TRUE(stopped.stopped_by_user);
  EXPECT_EQ(stopped.last_error, TWITCH_USER_STOP_TEXT);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(store().claim_recording_start(event_of(s, "s1"), T0 + 2000 + i));
  EXPECT_EQ(store().schedule_recording_retry(first->id, "x", T0 + 3000).state, "stopped");
  EXPECT_EQ(store().latest_recording(s.id)->id, first->id);
  EXPECT_FALSE(store().latest_recording(s.id, QStringLiteral("other")));
}

TEST_F(TwitchStoreTest, RetryDelaysGrowAndStop) {
  // The delay starts at 15 s and doubles with each attempt until 15 * 32 = 480 at the sixth, where
  // it stays. Zero attempts are treated like one.
  const double expected[] = {15, 30, 60, 120, 240, 480, 480};
  for (int attempts = 1; attempts <= 7; ++attempts) {
    EXPECT_EQ(twitch_retry_delay(attempts), expected[attempts - 1]) << attempts;
  }
  EXPECT_EQ(twitch_retry_delay(0), 15);
  const TwitchSubscription s = add("aaa");
  const auto session = *store().claim_recording_start(event_of(s, "s1"), T0);
  // A fresh claim already counts as one attempt, so its first retry comes after 15 s and not 30.
  EXPECT_EQ(*store().schedule_recording_retry(session.id, "x", T0).next_retry_at, T0 + 15);
}

TEST_F(TwitchStoreTest, StateChangesProgressAndRecovery) {
  const TwitchSubscription s = add("aaa");
  const auto a = *store().claim_recording_start(event_of(s, "s1"), T0);
  const auto b = *store().claim_recording_start(event_of(s, "s2"), T0);
  const auto c = *store().claim_recording_start(event_of(s, "s3"), T0);
  // The state name is checked against a fixed set. A valid name with an unknown id fails
  // differently, with NotFound.
  EXPECT_EQ(invalid_message([&] { store().set_recording_state(a.id, "done"); }),
            "Unknown Twitch recording state: done");
  EXPECT_THROW(store().set_recording_state(999, "finished"), NotFound);

  auto r = store().set_recording_state(a.id, "recording", QStringLiteral("/x.mkv"), QStringLiteral("d"), std::nullopt,
                                       T0 + 1);
  EXPECT_EQ(r.ended_at, std::nullopt);
  EXPECT_EQ(r.destination, "/x.mkv");
  // The two optional values behave differently when left out: the destination survives, whereas
  // the error text is cleared.
  r = store().set_recording_state(a.id, "recording", std::nullopt, std::nullopt, std::nullopt, T0 + 2);
  EXPECT_EQ(r.destination, "/x.mkv") << "kept when not given";
  EXPECT_EQ(r.last_error, std::nullopt) << "cleared without detail";

  EXPECT_EQ(store().update_recording_progress(a.id, 500, 10.0, T0 + 3).downloaded_bytes, 500);
  // The stored count never falls. A restarted recorder may report 100 and a broken line -5, but
  // the 500 already reached stays.
  EXPECT_EQ(store().update_recording_progress(a.id, 100, std::nullopt, T0 + 4).downloaded_bytes, 500);
  EXPECT_EQ(store().update_recording_progress(a.id, -5, 1.0, T0 + 5).downloaded_bytes, 500);

  store().stop_recording(c.id, T0 + 6);
  // Setting the state back to recording does not clear the mark of the user's stop, and that mark
  // is what makes recovery skip c although its state looks interrupted.
  store().set_recording_state(c.id, "recording", std::nullopt, std::nullopt, std::nullopt, T0 + 7);
  EXPECT_EQ(store().recover_interrupted_recordings(T0 + 50), 2) << "a recording, b starting; c stopped by user";
  for (qint64 id : {a.id, b.id}) {
    const auto session = store().get_recording(id);
    EXPECT_EQ(session.state, "interrupted");
    // The retry time is the moment of recovery, so an interrupted session can be claimed again
    // without a delay.
    EXPECT_EQ(session.next_retry_at, T0 + 50);
    EXPECT_EQ(session.last_error, TWITCH_INTERRUPTED_TEXT);
  }
  EXPECT_EQ(store().get_recording(c.id).state, "recording");
  // Only now is there an end time; the change to recording above left it empty.
  EXPECT_EQ(store().set_recording_state(b.id, "finished", std::nullopt, std::nullopt, std::nullopt, T0 + 60).ended_at,
            T0 + 60);

  store().remove(s.id);
  EXPECT_EQ(store().get_recording(a.id).subscription_id, s.id) << "deleting a subscription keeps its sessions";
}

// Eight threads each try the same 20 broadcasts, 160 claims in all, and exactly 20 may succeed.
// That holds only if looking for a session and claiming it is one indivisible step. The add()
// before the threads start also opens the store, so they do not race to create it.
TEST_F(TwitchStoreTest, ConcurrentClaimsOfOneBroadcastClaimOnce) {
  const TwitchSubscription s = add("aaa");
  std::atomic<int> claimed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 20; ++n) {
        if (store().claim_recording_start(event_of(s, QStringLiteral("s%1").arg(n)), T0)) ++claimed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(claimed.load(), 20);
}

// ---------------------------------------------------------------- schema

TEST_F(TwitchStoreTest, OldFileIsRebuiltKeepingRowsAndIds) {
  QDir().mkpath(dir_.file(QStringLiteral("data")));
  {
    // The inner block closes this connection before the store opens the file and rebuilds it.
    SqliteConnection old(db_path());
    // The old quality check does not know 4320p, and SQLite cannot alter a CHECK in place, so the
    // table has to be built anew. The columns for following, mode, container and audio format are
    // absent too. Ids 7 and 11 would expose a copy that renumbers rows.
    old.exec(QStringLiteral(
        "CREATE TABLE twitch_subscriptions (id INTEGER PRIMARY KEY, channel_url TEXT NOT NULL UNIQUE,"
        " preferred_quality TEXT NOT NULL CHECK (preferred_quality IN ('240p', '360p', '480p', '720p', '1080p',"
        " 'best')), output_directory TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1,"
        " polling_interval_seconds INTEGER NOT NULL, status TEXT NOT NULL DEFAULT 'unknown', last_error TEXT,"
        " active_stream_id TEXT, last_checked_at REAL, next_poll_at REAL NOT NULL, created_at REAL NOT NULL,"
        " updated_at REAL NOT NULL);"
        "CREATE TABLE twitch_recordings (id INTEGER PRIMARY KEY, subscription_id INTEGER NOT NULL REFERENCES"
        " twitch_subscriptions(id) ON DELETE CASCADE, stream_id TEXT NOT NULL, title TEXT, state TEXT NOT NULL,"
        " attempt_count INTEGER NOT NULL DEFAULT 0, next_retry_at REAL, downloaded_bytes INTEGER NOT NULL DEFAULT 0,"
        " speed_bytes_per_second REAL, destination TEXT, last_error TEXT, stopped_by_user INTEGER NOT NULL"
        " DEFAULT 0, started_at REAL, ended_at REAL, last_heartbeat_at REAL, created_at REAL NOT NULL,"
        " updated_at REAL NOT NULL, UNIQUE (subscription_id, stream_id));"
        "INSERT INTO twitch_subscriptions VALUES (7, 'https://www.twitch.tv/old', '720p', '/rec', 1, 120,"
        " 'live', NULL, 'b1', 1, 2, 3, 4);"
        "INSERT INTO twitch_recordings (id, subscription_id, stream_id, state, attempt_count, downloaded_bytes,"
        " created_at, updated_at) VALUES (11, 7, 'b1', 'recording', 2, 900, 5, 6);"));
  }
  // The first store() call opens the old file and upgrades it. The values checked from
  // persistent_follow onwards have no source in the old row, so they show the defaults given to
  // existing subscriptions.
  const TwitchSubscription old = store().get(7);
  EXPECT_EQ(old.channel_url, "https://www.twitch.tv/old");
  EXPECT_EQ(old.preferred_quality, "720p");
  EXPECT_EQ(old.active_stream_id, "b1");
  EXPECT_TRUE(old.persistent_follow);
  EXPECT_TRUE(old.record_automatically);
  EXPECT_EQ(old.recording_mode, "video");
  EXPECT_EQ(old.video_container, "mkv");
  EXPECT_EQ(old.audio_format, "mp3");
  const auto session = store().get_recording(11);
  EXPECT_EQ(session.downloaded_bytes, 900);
  EXPECT_EQ(session.subscription_id, 7);
  // The rebuilt table takes the new qualities, and the reference follows the rename.
  EXPECT_EQ(store().update(7, {.preferred_quality = "4320p"}, T0).preferred_quality, "4320p");
  // The store lets go of the file before a second connection inspects what was written.
  store().close();
  SqliteConnection check(db_path());
  // Renaming a table can make SQLite rewrite the references in other tables. If the recordings
  // still pointed to the _v05 name, the reference would lead to a table that no longer exists.
  const QString sql = check.query_one(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'twitch_recordings'"))
                          ->text(QStringLiteral("sql"));
  EXPECT_TRUE(sql.contains(QStringLiteral("twitch_subscriptions")));
  EXPECT_FALSE(sql.contains(QStringLiteral("_v05")));
  EXPECT_FALSE(check.table_exists(QStringLiteral("twitch_subscriptions_v05")));
  EXPECT_EQ(check.integrity_check(), "ok");
  // Dropping a table drops its indexes as well, so the rebuild must create them again.
  EXPECT_EQ(check
                .query(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE"
                                      " 'idx_twitch%'"))
                .size(),
            2u);
}

TEST_F(TwitchStoreTest, NewFileTakesEveryQualityAndReopens) {
  add("aaa", {.preferred_quality = "max"});
  // Destroying the store makes the next store() call open the same file a second time, now with an
  // existing schema.
  store_.reset();
  EXPECT_EQ(store().list().front().preferred_quality, "max");
}

// ---------------------------------------------------------------- monitor

TEST_F(TwitchStoreTest, MonitorPollsDueSubscriptionsAndStoresFailures) {
  const TwitchSubscription a = add("aaa");
  const TwitchSubscription b = add("bbb");
  const TwitchSubscription c = add("ccc");
  std::vector<QString> asked;
  // Covers the three outcomes of a probe: raw metadata that the monitor has to interpret, a
  // finished result, and an exception whose message is blank.
  TwitchMonitor monitor(store(), [&](const QString& url) -> TwitchProbeAnswer {
    asked.push_back(url);
    if (url.endsWith(u"aaa")) return json(R"({"is_live": true, "id": "s1", "title": "Hi"})");
    if (url.endsWith(u"bbb")) return TwitchProbeResult{false};
    throw Error(QStringLiteral("  "));
  });
  // The failing probe of ccc neither escapes nor hides the event of aaa. It is stored as an error
  // and the next poll moves on by the usual 60 s.
  const auto events = monitor.poll_due(T0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].subscription_id, a.id);
  EXPECT_EQ(events[0].stream_id, "s1");
  EXPECT_EQ(events[0].title, "Hi");
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(store().get(b.id).status, "offline");
  EXPECT_EQ(store().get(c.id).status, "error");
  EXPECT_EQ(store().get(c.id).last_error, "Error") << "an empty message stores the kind";
  EXPECT_EQ(store().get(c.id).next_poll_at, T0 + 60);

  EXPECT_TRUE(monitor.poll_due(T0 + 30).empty());
  EXPECT_EQ(asked.size(), 3u) << "nothing due yet";
  EXPECT_FALSE(monitor.poll_subscription(a.id, T0 + 30)) << "not due, not forced";
  // Forcing skips the due time but not the comparison with the active id, so s1 is asked for again
  // without a second event.
  EXPECT_FALSE(monitor.poll_subscription(a.id, T0 + 30, true)) << "forced: same broadcast, no event";
  EXPECT_EQ(asked.size(), 4u);
  EXPECT_EQ(store().get(a.id).last_checked_at, T0 + 30) << "forcing still records the result";

  store().update(a.id, {.enabled = false}, T0);
  // The row is both long overdue and forced here, yet disabling outranks both and the probe is not
  // called.
  EXPECT_FALSE(monitor.poll_subscription(a.id, T0 + 999, true));
  EXPECT_EQ(asked.size(), 4u) << "disabled: never asked";

  // The store refuses a live result without an id by throwing. The monitor catches that as well
  // and saves the message, just as it does for a failed probe.
  TwitchMonitor bad(store(), [](const QString&) -> TwitchProbeAnswer { return json(R"({"is_live": true})"); });
  EXPECT_FALSE(bad.poll_subscription(b.id, T0 + 999, true));
  EXPECT_EQ(store().get(b.id).last_error, "Live Twitch metadata did not include a stream ID");
}

}  // namespace
}  // namespace velmora
