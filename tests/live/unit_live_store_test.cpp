/*
 * Tests LiveStore against real SQLite files in a temporary folder, from input checks to a schema
 * migration. The fixture opens the store on first use, and small helpers build the chain that rows
 * depend on: a channel first, then a follow or capture request on it, then recordings owned by one
 * of those. Times are mostly passed in as offsets from T0, so schedules and timestamps can be
 * compared exactly. Refused calls are checked by their message and then by reading the store back
 * to see that nothing changed. Reopening the same file separates what was written to disk from
 * what lived in the object.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <thread>

#include "base/errors.h"
#include "base/sqlite.h"
#include "fixed_time.h"
#include "live/live_store.h"
#include "support.h"

namespace velmora {
namespace {

using test::T0;

// Each test gets its own folder and database, so ids and priorities start afresh and tests can
// expect exact counts.
class LiveStoreTest : public ::testing::Test {
 protected:
  // The file sits in a data subfolder that the fixture does not create, so opening the database
  // has to create it.
  QString db_path() const { return dir_.file(QStringLiteral("data/live.sqlite3")); }
  // Opens the database on the first call and returns the same object afterwards. A test can
  // therefore put a file at db_path() before its first call, which the migration test relies on.
  // The check and the creation are not locked, so the first call belongs on the main thread.
  LiveStore& store() {
    if (!store_) store_ = std::make_unique<LiveStore>(db_path());
    return *store_;
  }
  // The old store is destroyed before the new one opens, so the new one can see just what reached
  // the file. References obtained from store() earlier dangle after this call.
  void reopen() {
    store_.reset();
    store();
  }
  // Goes through the upsert, so the same key gives the same channel again. The link is a Twitch
  // one whatever platform is passed, and no display name is given.
  LiveChannel channel(const QString& key, const QString& platform = QStringLiteral("twitch")) {
    return store().upsert_channel(platform, key, QStringLiteral("https://www.twitch.tv/") + key, std::nullopt, T0);
  }
  // The time passed as now also becomes the first due time, so a new follow is due at once. A
  // channel takes one follow; a second call for the same channel throws.
  LiveFollow follow(const LiveChannel& c, double now = T0) {
    return store().create_follow(c.id, dir_.file(QStringLiteral("out")), {}, now);
  }
  // The one-shot counterpart of follow(). A channel can have both a follow and a capture request
  // at the same time.
  LiveCaptureRequest capture(const LiveChannel& c) {
    return store().create_capture_request(c.id, c.canonical_url, dir_.file(QStringLiteral("out")), {}, T0);
  }

  // Members are destroyed in reverse order, so with dir_ declared first the store closes its
  // database before the folder object goes away.
  test::TempDir dir_;
  std::unique_ptr<LiveStore> store_;
};

// Runs `call` and gives the message of the InvalidArgument it throws ("" when none).
using test::invalid_message;

TEST_F(LiveStoreTest, CreatesParentFolderAndSchemaVersion) {
  // The padded key must find the value stored under the trimmed name. This call also opens the
  // store, so it has to come before the check that the file exists.
  EXPECT_EQ(store().get_meta(QStringLiteral(" schema_version ")), QStringLiteral("5"));
  EXPECT_TRUE(QFileInfo::exists(db_path()));
  store().set_meta(QStringLiteral("marker"), QStringLiteral("done"));
  // Without the reopen, the marker could be read back through the same connection and would say
  // nothing about the file.
  reopen();
  EXPECT_EQ(store().get_meta(QStringLiteral("marker")), QStringLiteral("done"));
  EXPECT_EQ(store().get_meta(QStringLiteral("absent")), std::nullopt);
  // SQLite takes this name as a database in memory, so there is no parent folder to create, yet
  // the schema must be set up in the same way.
  LiveStore memory(QStringLiteral(":memory:"));
  EXPECT_EQ(memory.get_meta(QStringLiteral("schema_version")), QStringLiteral("5"));
}

TEST_F(LiveStoreTest, UpsertKeepsNameRefreshesLinkAndFoldsKeysPerPlatform) {
  // Mixed case and padding go in here, so the stored platform, key and name show what the store
  // folds and trims.
  const auto first =
      store().upsert_channel(QStringLiteral("Twitch"), QStringLiteral(" SomeOne "),
                             QStringLiteral("https://www.twitch.tv/someone"), QStringLiteral(" Some One "), T0);
  // Differs from the first call in case, padding and link but must land on the same row. The
  // missing display name means "not known this time", so the stored one stays, while the link is
  // replaced and updated_at moves by 5.
  const auto second = store().upsert_channel(QStringLiteral("twitch"), QStringLiteral("someone"),
                                             QStringLiteral("HTTPS://twitch.tv/someone/"), std::nullopt, T0 + 5);
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.platform, QStringLiteral("twitch"));
  EXPECT_EQ(second.channel_key, QStringLiteral("someone"));
  EXPECT_EQ(second.display_name, QStringLiteral("Some One"));
  EXPECT_EQ(second.canonical_url, QStringLiteral("https://twitch.tv/someone"));
  EXPECT_EQ(second.created_at, T0);
  EXPECT_EQ(second.updated_at, T0 + 5);

  // YouTube channel ids are case-sensitive: two keys differing in case are two channels.
  const auto upper = store().upsert_channel(QStringLiteral("youtube"), QStringLiteral("channel/UCAbC"),
                                            QStringLiteral("https://www.youtube.com/channel/UCAbC/live"));
  // Only the case of the key differs from the previous call. Folding it as Twitch keys are folded
  // would merge two channels into one row.
  const auto lower = store().upsert_channel(QStringLiteral("youtube"), QStringLiteral("channel/ucabc"),
                                            QStringLiteral("https://www.youtube.com/channel/ucabc/live"));
  EXPECT_NE(upper.id, lower.id);
  EXPECT_EQ(upper.channel_key, QStringLiteral("channel/UCAbC"));
  // Lookups must fold in the same way as writes, otherwise a Twitch channel could be stored but
  // not found by the spelling the caller used.
  EXPECT_EQ(store().find_channel(QStringLiteral("TWITCH"), QStringLiteral("SOMEONE"))->id, first.id);

  std::vector<QString> order;
  for (const auto& c : store().list_channels()) order.push_back(c.platform + u'/' + c.channel_key);
  EXPECT_EQ(order, (std::vector<QString>{QStringLiteral("twitch/someone"), QStringLiteral("youtube/channel/UCAbC"),
                                         QStringLiteral("youtube/channel/ucabc")}));
  EXPECT_EQ(store().list_channels(QStringLiteral("Twitch")).size(), 1u);

  // The two arguments show the difference between absent and blank: nullopt leaves the link as it
  // is, while a blank name is an explicit request to clear it.
  const auto cleared = store().update_channel(first.id, std::nullopt, QStringLiteral("  "));
  EXPECT_EQ(cleared.display_name, std::nullopt);
  EXPECT_EQ(cleared.canonical_url, QStringLiteral("https://twitch.tv/someone"));
}

TEST_F(LiveStoreTest, PublicUrlNormalisation) {
  struct Case {
    QString input;
    QString expected;  // stored form, or the failure message
    bool valid;
  };
  // In the first case the scheme is lowered, the trailing slashes and the fragment go, and the
  // host's case, the path and the query stay. A bare host gains the root slash, and an explicit
  // port is kept even when it is the default 443. Ports 0 and 65536 lie just outside the valid
  // range and share the credentials message, while a port that is not a number gets the general
  // one.
  const std::vector<Case> cases = {
      {QStringLiteral("HTTPS://WWW.Twitch.tv/Name///?a=1#frag"), QStringLiteral("https://WWW.Twitch.tv/Name?a=1"),
       true},
      {QStringLiteral("http://example.com"), QStringLiteral("http://example.com/"), true},
      {QStringLiteral("https://example.com:443/x/"), QStringLiteral("https://example.com:443/x"), true},
      {QStringLiteral("https://[::1]:8080/live"), QStringLiteral("https://[::1]:8080/live"), true},
      {QStringLiteral("https://example.com/a\nb"), QStringLiteral("Live URL contains invalid control characters"),
       false},
      {QStringLiteral("https://example.com:http/"), QStringLiteral("Enter a valid public URL"), false},
      {QStringLiteral("https://[::1/"), QStringLiteral("Enter a valid public URL"), false},
      {QStringLiteral("ftp://example.com/x"), QStringLiteral("Live URLs must start with http:// or https://"), false},
      {QStringLiteral("example.com/x"), QStringLiteral("Live URLs must start with http:// or https://"), false},
      {QStringLiteral("https:///path"), QStringLiteral("Live URLs must start with http:// or https://"), false},
      {QStringLiteral("https://user:pw@example.com/"),
       QStringLiteral("Live URLs must not contain credentials or an invalid port"), false},
      {QStringLiteral("https://example.com:0/"),
       QStringLiteral("Live URLs must not contain credentials or an invalid port"), false},
      {QStringLiteral("https://example.com:65536/"),
       QStringLiteral("Live URLs must not contain credentials or an invalid port"), false},
      {QStringLiteral("   "), QStringLiteral("URL is required"), false},
  };
  for (const Case& c : cases) {
    // Adds the input to any failure message, since the expectations below are shared by all cases.
    SCOPED_TRACE(c.input.toStdString());
    if (c.valid) {
      EXPECT_EQ(normalize_public_url(c.input), c.expected);
    } else {
      // An input that is wrongly accepted gives an empty message, which matches none of the
      // expected texts, so the case fails.
      EXPECT_EQ(invalid_message([&] { normalize_public_url(c.input); }), c.expected);
    }
  }
}

TEST_F(LiveStoreTest, ValidationMessagesAndNothingWritten) {
  // A valid channel and follow exist before the cases run, so a case that uses them is refused for
  // the argument it names and not for an unknown id.
  const auto c = channel(QStringLiteral("a"));
  const auto f = follow(c);
  const QString out = dir_.file(QStringLiteral("out"));
  // Comparisons with NaN are false, so a plain range check could let it through; it needs a check
  // of its own.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    // The call is stored and run later in the loop. The lambdas hold the locals above by
    // reference, so they must not outlive this test.
    std::function<void()> call;
    QString message;
  };
  const std::vector<Case> cases = {
      {"now", [&] { store().set_meta(QStringLiteral("k"), QStringLiteral("v"), nan); },
       QStringLiteral("now must be a numeric timestamp")},
      {"meta key", [&] { store().set_meta(QStringLiteral(" "), QStringLiteral("v")); },
       QStringLiteral("meta key must not be empty")},
      {"platform chars",
       [&] { store().upsert_channel(QStringLiteral("you tube"), QStringLiteral("k"), QStringLiteral("https://a.b/")); },
       QStringLiteral("platform must contain only letters, digits, underscores or hyphens")},
      {"platform empty",
       [&] { store().upsert_channel(QStringLiteral(""), QStringLiteral("k"), QStringLiteral("https://a.b/")); },
       QStringLiteral("platform is required")},
      {"key control",
       [&] {
         // The NUL stands between two letters, where trimming cannot remove it. QStringLiteral
         // takes its length from the literal, so the key has three characters and does not end
         // after the first.
         store().upsert_channel(QStringLiteral("kick"), QStringLiteral("a\u0000b"), QStringLiteral("https://a.b/"));
       },
       QStringLiteral("channel_key contains invalid control characters")},
      {"key empty",
       [&] { store().upsert_channel(QStringLiteral("kick"), QStringLiteral(" "), QStringLiteral("https://a.b/")); },
       QStringLiteral("channel_key is required")},
      {"id", [&] { store().get_follow(0); }, QStringLiteral("id must be a positive integer")},
      {"interval", [&] { store().update_follow(f.id, {.poll_interval_seconds = 0}); },
       QStringLiteral("poll_interval_seconds must be a positive integer")},
      {"quality", [&] { store().update_follow(f.id, {.preferred_quality = QStringLiteral(" ")}); },
       QStringLiteral("preferred_quality is required")},
      {"folder", [&] { store().create_capture_request(c.id, c.canonical_url, QStringLiteral("")); },
       QStringLiteral("output_directory is required")},
      {"container", [&] { store().update_follow(f.id, {.video_container = QStringLiteral("")}); },
       QStringLiteral("video_container is required")},
      {"audio", [&] { store().update_follow(f.id, {.audio_format = QStringLiteral("")}); },
       QStringLiteral("audio_format is required")},
      {"mode override", [&] { store().update_follow(f.id, {.recording_mode_override = QStringLiteral("both")}); },
       QStringLiteral("recording mode override must be inherit, video or audio")},
      {"audio override",
       [&] {
         // Each value could be valid by itself; the pair is refused because 1080p is not an audio
         // format. The two overrides are judged together.
         store().update_follow(f.id, {.recording_mode_override = QStringLiteral("audio"),
                                      .format_or_quality_override = QStringLiteral("1080p")});
       },
       QStringLiteral("audio override must be inherit, mp3, flac or wav")},
      {"video override",
       [&] {
         // The capital letter in the mode is folded first, so the message is about mp3 not being a
         // video quality and not about an unknown mode.
         store().update_follow(f.id, {.recording_mode_override = QStringLiteral("Video"),
                                      .format_or_quality_override = QStringLiteral("mp3")});
       },
       QStringLiteral("video override contains an unsupported quality")},
      {"limit", [&] { store().due_follows(T0, -1); }, QStringLiteral("limit must be a non-negative integer")},
      {"pause", [&] { store().pause_follow_after_manual_stop(f.id, QStringLiteral("s"), 0); },
       QStringLiteral("pause_seconds must be a positive integer")},
      {"pause stream", [&] { store().pause_follow_after_manual_stop(f.id, QStringLiteral(" ")); },
       QStringLiteral("stream_id is required")},
      {"second follow", [&] { store().create_follow(c.id, out); }, QStringLiteral("This channel is already followed")},
      {"status text", [&] { parse_recording_status(QStringLiteral("done")); },
       QStringLiteral("recording status must be one of: queued, starting, recording, retry_wait, completed, stopped, "
                      "error, interrupted")},
      {"mode text", [&] { parse_recording_mode(QStringLiteral("both")); },
       QStringLiteral("recording mode must be one of: video, audio")},
      {"capture text", [&] { parse_capture_status(QStringLiteral("x")); },
       QStringLiteral("capture status must be one of: pending, probing, offline, queued, recording, completed, error, "
                      "cancelled")},
      {"follow text", [&] { parse_follow_status(QStringLiteral("x")); },
       QStringLiteral("follow status must be one of: unknown, offline, live, error")},
      {"source text", [&] { parse_recording_source(QStringLiteral("x")); },
       QStringLiteral("recording source must be one of: follow, one_shot")},
  };
  // Inside the loop c is the case. The lambdas still refer to the channel of that name declared
  // above.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(invalid_message(c.call), c.message);
  }
  // None of the refused writes reached the follow.
  const auto stored = store().get_follow(f.id);
  // 300 is the default interval, as follow() passes no settings. It would be 0 if the refused
  // interval had been stored.
  EXPECT_EQ(stored.poll_interval_seconds, 300);
  EXPECT_EQ(stored.recording_mode_override, QStringLiteral("inherit"));
  // An unchanged updated_at shows that the refused edits did not touch the row even to stamp it.
  EXPECT_EQ(stored.updated_at, f.updated_at);
  // Parsing trims and ignores case, so the refusals above are about unknown words and not about
  // spelling.
  EXPECT_EQ(parse_recording_status(QStringLiteral(" Retry_Wait ")), RecordingStatus::retry_wait);

  // 99 is a valid positive id that no row has, so these calls pass the id check and fail in the
  // lookup. An edit with no fields set must still report the unknown follow.
  for (const auto& [label, call] : std::vector<std::pair<QString, std::function<void()>>>{
           {QStringLiteral("Unknown channel"), [&] { store().get_channel(99); }},
           {QStringLiteral("Unknown follow"), [&] { store().update_follow(99, {}); }},
           {QStringLiteral("Unknown capture request"),
            [&] { store().update_capture_request(99, CaptureStatus::error); }},
           {QStringLiteral("Unknown recording"), [&] { store().get_recording(99); }},
       }) {
    // A missing row is reported as NotFound, a different type from the one invalid_message looks
    // for, so it is caught here by hand. The ADD_FAILURE line is reached when the call returns
    // without throwing.
    try {
      call();
      ADD_FAILURE() << label.toStdString();
    } catch (const NotFound& error) {
      EXPECT_EQ(error.message(), label);
    }
  }
}

TEST_F(LiveStoreTest, FollowSettingsAreNormalisedAndOverridesFitTogether) {
  const auto c = channel(QStringLiteral("a"));
  // Every text setting goes in with odd case, padding or a home shortcut, so the stored follow
  // shows the normalised form. Designated initialisers must keep the order in which the settings
  // struct declares its fields.
  const auto f = store().create_follow(c.id, QStringLiteral("~/Recordings"),
                                       {.preferred_quality = QStringLiteral(" 1080P "),
                                        .poll_interval_seconds = 60,
                                        .recording_mode = RecordingMode::audio,
                                        .video_container = QStringLiteral("MKV"),
                                        .audio_format = QStringLiteral("FLAC"),
                                        .recording_mode_override = QStringLiteral("inherit"),
                                        .format_or_quality_override = QStringLiteral("mp3")},
                                       T0);
  EXPECT_EQ(f.output_directory, QDir::homePath() + QStringLiteral("/Recordings"));
  EXPECT_EQ(f.preferred_quality, QStringLiteral("1080p"));
  EXPECT_EQ(f.video_container, QStringLiteral("mkv"));
  EXPECT_EQ(f.audio_format, QStringLiteral("flac"));
  EXPECT_EQ(f.recording_mode, RecordingMode::audio);
  // "inherit" forces its value back to "inherit".
  EXPECT_EQ(f.recording_mode_override, QStringLiteral("inherit"));
  EXPECT_EQ(f.format_or_quality_override, QStringLiteral("inherit"));
  // A new follow has no check result yet, so its state is unknown rather than offline.
  EXPECT_EQ(f.status, FollowStatus::unknown);

  struct Case {
    // The first pair is what the caller passes, the second what the follow must hold afterwards.
    QString mode, value, stored_mode, stored_value;
  };
  // The same follow is edited in turn, so each case also replaces the overrides left by the one
  // before. A blank value under an explicit mode means inherit. A blank mode means inherit as well
  // and takes the value with it, so "max" is dropped instead of being stored.
  for (const Case& k : std::vector<Case>{
           {QStringLiteral(" AUDIO "), QStringLiteral("Wav"), QStringLiteral("audio"), QStringLiteral("wav")},
           {QStringLiteral("video"), QStringLiteral(""), QStringLiteral("video"), QStringLiteral("inherit")},
           {QStringLiteral("video"), QStringLiteral("4320P"), QStringLiteral("video"), QStringLiteral("4320p")},
           {QStringLiteral(""), QStringLiteral("max"), QStringLiteral("inherit"), QStringLiteral("inherit")}}) {
    const auto updated =
        store().update_follow(f.id, {.recording_mode_override = k.mode, .format_or_quality_override = k.value}, T0 + 1);
    EXPECT_EQ(updated.recording_mode_override, k.stored_mode);
    EXPECT_EQ(updated.format_or_quality_override, k.stored_value);
  }

  // A partial edit keeps the rest and leaves the schedule alone.
  const auto edited = store().update_follow(f.id, {.enabled = false, .poll_interval_seconds = 900}, T0 + 2);
  EXPECT_FALSE(edited.enabled);
  EXPECT_EQ(edited.poll_interval_seconds, 900);
  EXPECT_EQ(edited.preferred_quality, QStringLiteral("1080p"));
  // The interval went from 60 to 900, yet the check already planned stays at T0; editing the
  // settings does not reschedule it.
  EXPECT_EQ(edited.next_check_at, T0);
  EXPECT_EQ(edited.updated_at, T0 + 2);
}

TEST_F(LiveStoreTest, PrioritiesCountUpAndReorderIsAllOrNothing) {
  const auto a = follow(channel(QStringLiteral("a")));
  const auto b = follow(channel(QStringLiteral("b")));
  const auto c = follow(channel(QStringLiteral("c")));
  EXPECT_EQ(a.priority, 1);
  EXPECT_EQ(b.priority, 2);
  EXPECT_EQ(c.priority, 3);

  // The position in the list becomes the priority, counted from 1: c gets 1, a gets 2 and b gets
  // 3.
  const auto reordered = store().reorder_follows({c.id, a.id, b.id});
  ASSERT_EQ(reordered.size(), 3u);
  EXPECT_EQ(reordered[0].id, c.id);
  EXPECT_EQ(store().get_follow(c.id).priority, 1);
  EXPECT_EQ(store().get_follow(a.id).priority, 2);
  EXPECT_EQ(store().get_follow(b.id).priority, 3);

  // The first list leaves out c and the second adds an id that does not exist. Both are refused,
  // since a partial order would leave follows with clashing or missing priorities.
  EXPECT_EQ(invalid_message([&] {
              store().reorder_follows({a.id, b.id});
            }),
            QStringLiteral("follow_ids must contain every existing follow exactly once"));
  EXPECT_EQ(invalid_message([&] {
              store().reorder_follows({a.id, b.id, c.id, 77});
            }),
            QStringLiteral("follow_ids must contain every existing follow exactly once"));
  // This list has as many entries as there are follows, so comparing lengths would not catch it.
  // The repeated id has its own message.
  EXPECT_EQ(invalid_message([&] {
              store().reorder_follows({a.id, a.id, b.id});
            }),
            QStringLiteral("follow_ids must not contain duplicates"));
  std::vector<qint64> order;
  for (const auto& f : store().list_follows()) order.push_back(f.id);
  // The order is still c, a, b after three refused calls, so none of them renumbered a part of the
  // list.
  EXPECT_EQ(order, (std::vector<qint64>{c.id, a.id, b.id}));

  // A new follow after a reorder still goes to the bottom.
  EXPECT_EQ(follow(channel(QStringLiteral("d"))).priority, 4);
}

TEST_F(LiveStoreTest, ChecksScheduleAndClearStaleFields) {
  const auto a = follow(channel(QStringLiteral("a")), T0);
  // Created with a due time ten seconds earlier than a, although its priority number is higher. It
  // must come first in the due list, which shows that due time outranks priority there.
  const auto b = follow(channel(QStringLiteral("b")), T0 - 10);
  // Due at once, oldest due time first.
  auto due = store().due_follows(T0);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].id, b.id);
  // The limit cuts the due list; asking at T0 - 11, before either due time, gives nothing.
  EXPECT_EQ(store().due_follows(T0, 1).size(), 1u);
  EXPECT_EQ(store().due_follows(T0 - 11).size(), 0u);

  // A live result keeps the trimmed stream id and drops the error text even though one is passed.
  // The next check is the check time plus the default interval: T0 + 300.
  auto live =
      store().record_follow_check(a.id, FollowStatus::live, QStringLiteral(" s1 "), QStringLiteral("ignored"), T0);
  EXPECT_EQ(live.active_stream_id, QStringLiteral("s1"));
  EXPECT_EQ(live.last_error, std::nullopt);
  EXPECT_EQ(live.last_checked_at, T0);
  EXPECT_EQ(live.next_check_at, T0 + 300);
  // Only b is still due just before a's next check. At exactly T0 + 300 both are, so the due time
  // itself counts as due.
  EXPECT_TRUE(store().due_follows(T0 + 299.9).size() == 1u);
  EXPECT_EQ(store().due_follows(T0 + 300).size(), 2u);

  // An error result is the reverse of a live one: the error text is kept and the stream id is
  // dropped, so no stale broadcast stays marked as active.
  auto error =
      store().record_follow_check(a.id, FollowStatus::error, QStringLiteral("s1"), QStringLiteral(" boom "), T0);
  EXPECT_EQ(error.active_stream_id, std::nullopt);
  EXPECT_EQ(error.last_error, QStringLiteral("boom"));
  // Offline clears both fields, including the error that the check before it stored.
  auto offline =
      store().record_follow_check(a.id, FollowStatus::offline, QStringLiteral("s1"), QStringLiteral("x"), T0);
  EXPECT_EQ(offline.status, FollowStatus::offline);
  EXPECT_EQ(offline.active_stream_id, std::nullopt);
  EXPECT_EQ(offline.last_error, std::nullopt);

  // Disabling b hides it from the due list although its due time has long passed. a is the one
  // left, due since T0 + 300.
  store().update_follow(b.id, {.enabled = false});
  EXPECT_EQ(store().due_follows(T0 + 1000).size(), 1u);
  EXPECT_EQ(store().list_follows(true).size(), 1u);

  // The pause ends at the given time plus the given seconds and remembers the stream that was
  // stopped. It is read again after a reopen because it must outlast a restart of the program.
  const auto paused = store().pause_follow_after_manual_stop(a.id, QStringLiteral(" s1 "), 86400, T0);
  EXPECT_EQ(paused.manual_pause_until, T0 + 86400);
  EXPECT_EQ(paused.manual_pause_stream_id, QStringLiteral("s1"));
  reopen();
  EXPECT_EQ(store().get_follow(a.id).manual_pause_until, T0 + 86400);
  const auto cleared = store().clear_follow_manual_pause(a.id);
  EXPECT_EQ(cleared.manual_pause_until, std::nullopt);
  EXPECT_EQ(cleared.manual_pause_stream_id, std::nullopt);
}

TEST_F(LiveStoreTest, RecordingOwnershipRules) {
  const auto a = channel(QStringLiteral("a"));
  const auto b = channel(QStringLiteral("b"));
  const auto fa = follow(a);
  const auto fb = follow(b);
  const auto ca = capture(a);
  struct Case {
    const char* name;
    qint64 channel;
    RecordingSource source;
    std::optional<qint64> follow_id, capture_id;
    QString message;
  };
  // A follow recording names a follow and no capture request, a one-shot recording names a capture
  // request and no follow, and the owner must belong to the recording's channel. The foreign cases
  // have the right kind of owner, so the channel check is the one that refuses them.
  for (const Case& k : std::vector<Case>{
           {"follow without follow", a.id, RecordingSource::follow, std::nullopt, std::nullopt,
            QStringLiteral("A follow recording requires only follow_id")},
           {"follow with capture", a.id, RecordingSource::follow, fa.id, ca.id,
            QStringLiteral("A follow recording requires only follow_id")},
           {"foreign follow", a.id, RecordingSource::follow, fb.id, std::nullopt,
            QStringLiteral("follow_id belongs to another channel")},
           {"one-shot with follow", a.id, RecordingSource::one_shot, fa.id, ca.id,
            QStringLiteral("A one-shot recording requires only capture_request_id")},
           {"foreign capture", b.id, RecordingSource::one_shot, std::nullopt, ca.id,
            QStringLiteral("capture_request_id belongs to another channel")},
       }) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(invalid_message([&] {
                store().create_recording(k.channel, QStringLiteral("s"), k.source, k.follow_id, k.capture_id);
              }),
              k.message);
  }
  EXPECT_EQ(
      invalid_message([&] { store().create_recording(a.id, QStringLiteral(" "), RecordingSource::follow, fa.id); }),
      QStringLiteral("stream_id is required"));
  // The checks come before the insert, so the refused calls leave no half-owned rows.
  EXPECT_TRUE(store().list_recordings().empty());
}

TEST_F(LiveStoreTest, RecordingUpdatesFollowTheLifecycleRules) {
  const auto c = channel(QStringLiteral("a"));
  const auto f = follow(c);
  auto r = store().create_recording(c.id, QStringLiteral("s1"), RecordingSource::follow, f.id, std::nullopt,
                                    QStringLiteral(" Title "), T0);
  EXPECT_EQ(r.status, RecordingStatus::queued);
  EXPECT_EQ(r.attempt_count, 0);
  EXPECT_EQ(r.title, QStringLiteral("Title"));

  // Entering starting counts an attempt, so the count goes from 0 to 1, and it sets the start time
  // and the first heartbeat.
  r = store().update_recording(r.id, {.status = RecordingStatus::starting, .destination = QStringLiteral("/x/a.mkv")},
                               T0 + 1);
  EXPECT_EQ(r.attempt_count, 1);
  EXPECT_EQ(r.started_at, T0 + 1);
  EXPECT_EQ(r.last_heartbeat_at, T0 + 1);
  // Fields left out of an update keep their value: the destination set in the previous step is
  // still there afterwards.
  r = store().update_recording(
      r.id, {.status = RecordingStatus::recording, .downloaded_bytes = 100, .speed_bytes_per_second = 50.5}, T0 + 2);
  EXPECT_EQ(r.downloaded_bytes, 100);
  EXPECT_EQ(r.speed_bytes_per_second, 50.5);
  EXPECT_EQ(r.destination, QStringLiteral("/x/a.mkv"));
  // Waiting for a retry is not a sign of life, so the heartbeat stays at T0 + 2 although this
  // update happens at T0 + 3. The bytes downloaded so far are kept too.
  r = store().update_recording(
      r.id, {.status = RecordingStatus::retry_wait, .error = QStringLiteral(" lost "), .next_retry_at = T0 + 10},
      T0 + 3);
  EXPECT_EQ(r.last_error, QStringLiteral("lost"));
  EXPECT_EQ(r.next_retry_at, T0 + 10);
  EXPECT_EQ(r.last_heartbeat_at, T0 + 2);
  EXPECT_EQ(r.downloaded_bytes, 100);
  // The second start raises the count to 2 but keeps the first start time, so started_at covers
  // the whole series of attempts. The error and the retry time of the failed attempt are cleared.
  r = store().update_recording(r.id, {.status = RecordingStatus::starting}, T0 + 10);
  EXPECT_EQ(r.attempt_count, 2);
  EXPECT_EQ(r.started_at, T0 + 1);
  EXPECT_EQ(r.last_error, std::nullopt);
  EXPECT_EQ(r.next_retry_at, std::nullopt);
  EXPECT_EQ(r.ended_at, std::nullopt);
  // A terminal status stamps the end time and takes the recording out of the active lists and
  // lookups.
  r = store().update_recording(r.id, {.status = RecordingStatus::completed, .speed_bytes_per_second = 0.0}, T0 + 20);
  EXPECT_EQ(r.ended_at, T0 + 20);
  EXPECT_TRUE(store().list_recordings(std::nullopt, true).empty());
  EXPECT_EQ(store().find_active_recording(c.id, QStringLiteral("s1")), std::nullopt);
  // Leaving a terminal status clears the end time.
  r = store().update_recording(r.id, {.status = RecordingStatus::retry_wait}, T0 + 21);
  EXPECT_EQ(r.ended_at, std::nullopt);
  // Back to a terminal status, so that the recording created next is the only active one for this
  // channel.
  store().update_recording(r.id, {.status = RecordingStatus::stopped}, T0 + 22);

  // A second attempt series of the same broadcast is allowed; finds give the newest.
  const auto again = store().create_recording(c.id, QStringLiteral("s1"), RecordingSource::follow, f.id);
  EXPECT_EQ(store().find_recording(c.id, QStringLiteral("s1"))->id, again.id);
  EXPECT_EQ(store().find_active_recording(c.id, QStringLiteral("s1"))->id, again.id);
  EXPECT_EQ(store().list_recordings(c.id, true).size(), 1u);

  // Both calls pair a valid status with a bad number. The status must stay stopped, as an update
  // is stored whole or not at all.
  EXPECT_EQ(invalid_message([&] {
              store().update_recording(r.id, {.status = RecordingStatus::recording, .downloaded_bytes = -1});
            }),
            QStringLiteral("downloaded_bytes must be a non-negative integer"));
  EXPECT_EQ(invalid_message([&] {
              store().update_recording(r.id, {.status = RecordingStatus::recording, .speed_bytes_per_second = -0.5});
            }),
            QStringLiteral("speed_bytes_per_second must be non-negative"));
  EXPECT_EQ(store().get_recording(r.id).status, RecordingStatus::stopped);

  // Deleting the follow keeps its recordings, without an owner.
  EXPECT_TRUE(store().delete_follow(f.id));
  EXPECT_FALSE(store().delete_follow(f.id));
  EXPECT_EQ(store().get_recording(r.id).follow_id, std::nullopt);
  EXPECT_EQ(store().get_channel(c.id).id, c.id);
  EXPECT_TRUE(store().delete_recording(again.id));
  // Deleting the channel cascades to what remains.
  EXPECT_TRUE(store().delete_channel(c.id));
  EXPECT_TRUE(store().list_recordings().empty());
}

TEST_F(LiveStoreTest, CaptureRequestsAreTransient) {
  const auto followed = channel(QStringLiteral("followed"));
  const auto f = follow(followed);
  const auto fr = store().create_recording(followed.id, QStringLiteral("f1"), RecordingSource::follow, f.id);
  const auto on_followed = capture(followed);
  // The same broadcast is recorded twice, once for the follow and once for the capture request.
  // Deleting the capture must tell the two apart by owner, not by stream id.
  const auto one_shot_on_followed = store().create_recording(followed.id, QStringLiteral("f1"),
                                                             RecordingSource::one_shot, std::nullopt, on_followed.id);
  const auto x = channel(QStringLiteral("x"));
  const auto y = channel(QStringLiteral("y"));
  const auto cx = capture(x);
  const auto cy = capture(y);
  store().create_recording(x.id, QStringLiteral("x1"), RecordingSource::one_shot, std::nullopt, cx.id);
  store().create_recording(y.id, QStringLiteral("y1"), RecordingSource::one_shot, std::nullopt, cy.id);

  // A capture that is still recording has no completion time; the error update below sets it.
  auto updated =
      store().update_capture_request(cx.id, CaptureStatus::recording, QStringLiteral("x1"), std::nullopt, T0);
  EXPECT_EQ(updated.stream_id, QStringLiteral("x1"));
  EXPECT_EQ(updated.completed_at, std::nullopt);
  // No stream id is passed this time, so the earlier one is kept.
  updated = store().update_capture_request(cx.id, CaptureStatus::error, std::nullopt, QStringLiteral(" bad "), T0 + 1);
  EXPECT_EQ(updated.stream_id, QStringLiteral("x1"));
  EXPECT_EQ(updated.last_error, QStringLiteral("bad"));
  EXPECT_EQ(updated.completed_at, T0 + 1);
  // Three capture requests exist, and the one in error no longer counts as active, which leaves
  // two.
  EXPECT_EQ(store().list_capture_requests(std::nullopt, true).size(), 2u);
  EXPECT_EQ(store().list_capture_requests(x.id).size(), 1u);

  // Deleting the capture on a followed channel keeps the channel and the follow's recording.
  EXPECT_TRUE(store().delete_transient_capture(on_followed.id));
  EXPECT_FALSE(store().delete_transient_capture(on_followed.id));
  EXPECT_EQ(store().get_channel(followed.id).id, followed.id);
  EXPECT_EQ(store().get_recording(fr.id).id, fr.id);
  // The one-shot recording goes with its capture request, unlike a follow's recording, which
  // outlives its follow.
  EXPECT_THROW(store().get_recording(one_shot_on_followed.id), NotFound);

  // Deleting the last reference to a channel removes the channel too.
  EXPECT_TRUE(store().delete_transient_capture(cx.id));
  EXPECT_EQ(store().find_channel(QStringLiteral("twitch"), QStringLiteral("x")), std::nullopt);

  // Start-up clean-up: follows and their recordings stay, everything transient goes.
  const auto z = channel(QStringLiteral("z"));
  capture(z);
  // The two are the requests on y and z; the others were deleted above. Their channels go with
  // them, which leaves the followed channel and its one recording.
  EXPECT_EQ(store().clear_transient_captures(), 2);
  EXPECT_TRUE(store().list_capture_requests().empty());
  EXPECT_EQ(store().list_channels().size(), 1u);
  EXPECT_EQ(store().list_recordings().size(), 1u);
  EXPECT_EQ(store().get_follow(f.id).id, f.id);
  // A second run finds nothing and reports zero, so the clean-up can run on every start.
  EXPECT_EQ(store().clear_transient_captures(), 0);
}

// A database as an older version left it: recordings unique per broadcast, the
// follow table without pause, priority and override columns.
void write_old_database(const QString& path) {
  // The connection is local and closes when the function returns, so the store later opens a file
  // that nobody else holds.
  SqliteConnection db(path);
  // Follow 5 has user stops ended at 1000 and 5000 and a later error at 9000, so the pause must
  // come from the middle one. Follow 9 has a completed recording and no stop, so it must get no
  // pause. The follow ids leave gaps, so a priority taken from the id differs from a simple count.
  // SQLite keeps the CREATE text as written, including the line break inside the UNIQUE clause.
  db.exec(QStringLiteral(R"(
CREATE TABLE live_channels (id INTEGER PRIMARY KEY, platform TEXT NOT NULL, channel_key TEXT NOT NULL,
  canonical_url TEXT NOT NULL, display_name TEXT, created_at REAL NOT NULL, updated_at REAL NOT NULL,
  UNIQUE(platform, channel_key));
CREATE TABLE live_follows (id INTEGER PRIMARY KEY,
  channel_id INTEGER NOT NULL UNIQUE REFERENCES live_channels(id) ON DELETE CASCADE,
  enabled INTEGER NOT NULL DEFAULT 1, auto_record INTEGER NOT NULL DEFAULT 1,
  poll_interval_seconds INTEGER NOT NULL DEFAULT 300, status TEXT NOT NULL DEFAULT 'unknown',
  next_check_at REAL NOT NULL, last_checked_at REAL, last_error TEXT, active_stream_id TEXT,
  preferred_quality TEXT NOT NULL, output_directory TEXT NOT NULL, recording_mode TEXT NOT NULL,
  video_container TEXT NOT NULL, audio_format TEXT NOT NULL, last_recording_at REAL,
  created_at REAL NOT NULL, updated_at REAL NOT NULL);
CREATE TABLE live_capture_requests (id INTEGER PRIMARY KEY,
  channel_id INTEGER NOT NULL REFERENCES live_channels(id) ON DELETE CASCADE, requested_url TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending', preferred_quality TEXT NOT NULL, output_directory TEXT NOT NULL,
  recording_mode TEXT NOT NULL, video_container TEXT NOT NULL, audio_format TEXT NOT NULL, stream_id TEXT,
  last_error TEXT, completed_at REAL, created_at REAL NOT NULL, updated_at REAL NOT NULL);
CREATE TABLE live_recordings (id INTEGER PRIMARY KEY,
  channel_id INTEGER NOT NULL REFERENCES live_channels(id) ON DELETE CASCADE, stream_id TEXT NOT NULL,
  source TEXT NOT NULL, follow_id INTEGER REFERENCES live_follows(id) ON DELETE SET NULL,
  capture_request_id INTEGER REFERENCES live_capture_requests(id) ON DELETE SET NULL, title TEXT,
  status TEXT NOT NULL DEFAULT 'queued', attempt_count INTEGER NOT NULL DEFAULT 0, next_retry_at REAL,
  downloaded_bytes INTEGER NOT NULL DEFAULT 0, speed_bytes_per_second REAL, destination TEXT, last_error TEXT,
  started_at REAL, ended_at REAL, last_heartbeat_at REAL, created_at REAL NOT NULL, updated_at REAL NOT NULL,
  UNIQUE (channel_id,
          stream_id));
CREATE TABLE live_store_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO live_store_meta VALUES ('schema_version', '2');
INSERT INTO live_channels VALUES (1, 'twitch', 'a', 'https://www.twitch.tv/a', 'A', 1, 1);
INSERT INTO live_channels VALUES (2, 'twitch', 'b', 'https://www.twitch.tv/b', NULL, 1, 1);
INSERT INTO live_follows (id, channel_id, next_check_at, preferred_quality, output_directory, recording_mode,
  video_container, audio_format, created_at, updated_at) VALUES (5, 1, 0, 'best', '/o', 'video', 'mkv', 'mp3', 1, 1);
INSERT INTO live_follows (id, channel_id, next_check_at, preferred_quality, output_directory, recording_mode,
  video_container, audio_format, created_at, updated_at) VALUES (9, 2, 0, 'best', '/o', 'video', 'mkv', 'mp3', 1, 1);
INSERT INTO live_recordings (id, channel_id, stream_id, source, follow_id, status, last_error, ended_at, created_at,
  updated_at) VALUES (40, 1, 'old', 'follow', 5, 'stopped', 'Stopped by user', 1000, 1, 1);
INSERT INTO live_recordings (id, channel_id, stream_id, source, follow_id, status, last_error, ended_at, created_at,
  updated_at) VALUES (41, 1, 'new', 'follow', 5, 'stopped', 'Stopped by user', 5000, 1, 1);
INSERT INTO live_recordings (id, channel_id, stream_id, source, follow_id, status, last_error, ended_at, created_at,
  updated_at) VALUES (42, 1, 'later-error', 'follow', 5, 'error', 'boom', 9000, 1, 1);
INSERT INTO live_recordings (id, channel_id, stream_id, source, follow_id, status, downloaded_bytes, created_at,
  updated_at) VALUES (43, 2, 'b1', 'follow', 9, 'completed', 1234, 1, 1);
)"));
}

TEST_F(LiveStoreTest, OpeningAnOldDatabaseMigratesEverythingOnce) {
  // Must come before the first store() call, which would otherwise create a new database with the
  // current schema at this path.
  write_old_database(db_path());
  {
    // The fixture really carries the old uniqueness.
    SqliteConnection raw(db_path());
    EXPECT_THROW(raw.execute(QStringLiteral("INSERT INTO live_recordings (channel_id, stream_id, source, created_at, "
                                            "updated_at) VALUES (2, 'b1', 'follow', 1, 1)")),
                 SqliteError);
  }
  // The first store() call of this test opens the old file and takes it from version 2 to 5.
  EXPECT_EQ(store().get_meta(QStringLiteral("schema_version")), QStringLiteral("5"));

  // Rows and ids survive the rebuild.
  std::vector<qint64> ids;
  for (const auto& r : store().list_recordings()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<qint64>{40, 41, 42, 43}));
  EXPECT_EQ(store().get_recording(43).downloaded_bytes, 1234);

  // Priority backfill and the new columns' defaults.
  const auto a = store().get_follow(5);
  const auto b = store().get_follow(9);
  // Old follows take their id as priority, which keeps their order and cannot produce duplicates.
  EXPECT_EQ(a.priority, 5);
  EXPECT_EQ(b.priority, 9);
  EXPECT_EQ(a.recording_mode_override, QStringLiteral("inherit"));
  // The pause comes from the newest user stop.
  EXPECT_EQ(a.manual_pause_until, 5000.0 + 86400);
  EXPECT_EQ(a.manual_pause_stream_id, QStringLiteral("new"));
  EXPECT_EQ(b.manual_pause_until, std::nullopt);

  // A broadcast may now have several attempt series.
  EXPECT_NO_THROW(store().create_recording(2, QStringLiteral("b1"), RecordingSource::follow, 9));
  // The next priority is the highest one plus one, 9 + 1 = 10. Counting the follows would give 3.
  EXPECT_EQ(follow(channel(QStringLiteral("c"))).priority, 10);

  // The foreign keys are enforced again after the rebuild.
  EXPECT_TRUE(store().delete_channel(2));
  EXPECT_THROW(store().get_recording(43), NotFound);

  // A pause the user cleared is not brought back by the next open.
  store().clear_follow_manual_pause(5);
  // The user stop is still in the recordings, so filling in the pause on every open would bring it
  // back.
  reopen();
  EXPECT_EQ(store().get_follow(5).manual_pause_until, std::nullopt);
  SqliteConnection raw(db_path());
  EXPECT_EQ(raw.integrity_check(), QStringLiteral("ok"));
  EXPECT_TRUE(raw.query_one(
      QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_live_recordings_stream'")));
  EXPECT_FALSE(raw.table_exists(QStringLiteral("live_recordings_unique_history")));
}

TEST_F(LiveStoreTest, ConcurrentWritersNeverShareAPriority) {
  // Two stores on one file (two connections) and two threads on each: the
  // priority is read and written inside one immediate transaction.
  store();
  LiveStore other(db_path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Threads 0 and 2 share the fixture's store, 1 and 3 the other one, so writers meet both
    // within one connection and across two. The store is picked on the main thread because store()
    // is not locked.
    LiveStore& target = t % 2 == 0 ? store() : other;
    // t is copied because the loop changes it while threads run. target is held by reference, and
    // both stores outlive the threads, which are joined below. An exception that escapes a thread
    // ends the whole process.
    threads.emplace_back([&target, t, this] {
      for (int i = 0; i < 15; ++i) {
        // The thread and step numbers make each key unique, from c0x0 to c3x14, so every upsert
        // creates a new channel and every follow is the first on its channel.
        const QString key = QStringLiteral("c%1x%2").arg(t).arg(i);
        const auto c = target.upsert_channel(QStringLiteral("kick"), key, QStringLiteral("https://kick.com/") + key);
        target.create_follow(c.id, dir_.file(QStringLiteral("out")));
      }
    });
  }
  // The list is read after the last writer has finished, so it holds the final state.
  for (auto& thread : threads) thread.join();
  std::vector<qint64> priorities;
  for (const auto& f : store().list_follows()) priorities.push_back(f.priority);
  // Four threads with 15 follows each give 60. The list comes back in priority order, so comparing
  // it with 1 to 60 catches a shared number and a gap alike.
  std::vector<qint64> expected(60);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(priorities, expected);
}

TEST_F(LiveStoreTest, ClosedStoreRefusesWork) {
  channel(QStringLiteral("a"));
  // The object stays in place after close(), so store() returns the closed store and does not open
  // a new one. The earlier write shows that it worked before.
  store().close();
  EXPECT_THROW(store().list_channels(), SqliteError);
}

}  // namespace
}  // namespace velmora
