/*
 * Checks how the download controller reacts when YouTube asks for a sign-in, from the pure pacing
 * and message rules up to a complete browser verification. Most tests give the fixture's engine a
 * script per address, queue rows, start the controller and poll until the rows settle. They then
 * compare row states, run times from the fixture's clock, and what the recording window was told.
 * Manual mode pauses the queue behind a gate that names the blocked address, while stable mode
 * waits out growing cooldowns. One test stops a thread at a checkpoint to fix the order of a race.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <thread>

#include "base/download_layout.h"
#include "controller/youtube_access.h"
#include "controller_fixture.h"
#include "engine/errors.h"

namespace velmora {
namespace {

using test::ControllerFixture;
using test::write_media;
using test::youtube;

// The %1 takes the video id. The text uses the typographic apostrophe, and the recognition test
// also covers the straight one, so both spellings must keep matching.
const QString BOT_CHECK_FAILURE = QStringLiteral(
    "YouTube access verification required: ERROR: [youtube] %1: Sign in to confirm you’re not a bot. Use "
    "--cookies-from-browser or --cookies for the authentication.");
// Shares the prefix and the words "Sign in to confirm" with the bot check. Code that tells the two
// apart has to look at what follows those words.
const QString AGE_GATE = QStringLiteral(
    "YouTube access verification required: ERROR: [youtube] %1: Sign in to confirm your age. This video may be "
    "inappropriate for some users.");
const QString OTHER_SITE = QStringLiteral("https://reddit.com/r/clips/comments/12345");

// Records the access gate the controller shows.
class GateWindow : public test::RecordingWindow {
 public:
  // Stores the blocked address when the gate closes and an empty string when it opens, so the last
  // entry shows the gate's present state. The lock is needed because calls can come from threads
  // other than the test's own.
  void set_youtube_access_required(const QString& url) override {
    std::lock_guard guard(mutex);
    gates << url;
  }
  // Returns a copy made under the lock, so a test can inspect it while further calls arrive.
  QStringList gate_calls() {
    std::lock_guard guard(mutex);
    return gates;
  }
  QStringList gates;
};

// A job that fails with `message` on its first `failures` runs and then
// downloads; notes the clock time of every run.
struct FlakyScript {
  // Held by reference, also in the copies that script() makes, so the fixture must outlive the
  // installed script.
  ControllerFixture& f;
  QString id;
  QString message;
  int failures;
  // Shared, so that the copy inside the installed script and the object in the test see the same
  // list. The list has no lock of its own: read it once the job's run has ended.
  std::shared_ptr<std::vector<double>> runs = std::make_shared<std::vector<double>>();

  test::JobScript script() {
    // Captures a copy of the whole struct, so the script still works after the FlakyScript is
    // gone, as in paused_by_bot_check(). Changing message or failures after this call has no
    // effect on it.
    return [*this](const DownloadRequest& r, const ProgressObserver&, const EventFlag*) {
      runs->push_back(f.clock.now());
      // The current run is already in the list here. With failures = 1 the first run sees 1 <= 1
      // and throws, the second sees 2 <= 1 and downloads; with 0 the first run already downloads.
      if (static_cast<int>(runs->size()) <= failures) {
        // Fills in the id only where there is a marker, because QString::arg() prints a warning
        // for text without one.
        const QString text = message.contains(QLatin1String("%1")) ? message.arg(id) : message;
        // The category is derived from the text, so the message alone decides how the controller
        // treats the failure.
        throw DownloadError(text, classify_error(text));
      }
      return write_media(r, QStringLiteral("Clip ") + id, id);
    };
  }
};

// Whether a thread of this process sleeps in a futex wait, as a thread does
// that waits for a lock another thread holds. Seen twice a moment apart, so a
// lock that was only passing hands does not count.
bool waits_on_a_lock(pid_t thread) {
  // The first field of this proc file is the number of the system call the thread is blocked in. A
  // running thread shows the word "running" instead, which toLong() turns into 0, and that does
  // not equal SYS_futex.
  const auto in_futex = [thread] {
    const QString call = test::read_text(QStringLiteral("/proc/self/task/%1/syscall").arg(thread));
    return call.section(u' ', 0, 0).toLong() == SYS_futex;
  };
  if (!in_futex()) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return in_futex();
}

// Queues `id`, whose first `failures` runs meet the bot check, and runs the
// queue until the access check has paused it (manual mode).
qint64 paused_by_bot_check(ControllerFixture& f, const QString& id, int failures) {
  // Pass 1 to let the next run download, or a large number such as 99 for a row that keeps meeting
  // the check. The local object may end with this function because the installed script holds its
  // own copy.
  FlakyScript bot{f, id, BOT_CHECK_FAILURE, failures};
  f.engine.on(youtube(id), bot.script());
  const qint64 row = f.add(youtube(id));
  f.controller->start();
  // EXPECT is used instead of ASSERT because ASSERT needs a function that returns void. A failure
  // here is therefore reported, but the caller still gets the row and goes on.
  EXPECT_TRUE(ControllerFixture::eventually([&] { return f.status_of(row) == queue_status::PAUSED; }));
  EXPECT_TRUE(f.controller->wait_until_idle(10));
  return row;
}

// Looks for both states a row can end in when it is given up on, so a test can show that an access
// check led to neither.
bool any_set_aside(LocalDownloadController& c) {
  return !c.queue().list_items(QStringList{queue_status::NEEDS_ATTENTION, queue_status::FAILED}).empty();
}

// Drives YoutubePacing directly with made-up times, without a controller. Each profile goes
// through escalation, recovery, the limit on parallel jobs and the start gap, in that order, on
// the same object.
TEST(YoutubePacingRules, CooldownsEscalateAndRecoverPerProfile) {
  struct Case {
    QString profile;
    std::vector<double> cooldowns;
    int recovery_successes;
    int max_concurrent;
  };
  // The fifth cooldown repeats the fourth because escalation stops at the longest step. The last
  // row shows that an unknown profile name gets the balanced values.
  const std::vector<Case> cases = {
      {QStringLiteral("balanced"), {300, 600, 1200, 2700, 2700}, 8, 2},
      {QStringLiteral("careful"), {600, 1200, 2700, 5400, 5400}, 12, 1},
      {QStringLiteral("overnight"), {900, 1800, 3600, 7200, 7200}, 20, 1},
      {QStringLiteral("no such profile"), {300, 600, 1200, 2700, 2700}, 8, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile.toStdString());
    const YoutubeSafeProfile& profile = youtube_safe_profile(c.profile);
    YoutubePacing pacing;
    double now = 1000.0;
    // Each check comes at the moment the previous cooldown ends. For balanced, the time moves from
    // 1000 to 1300, 1900, 3100, 5800 and 8500. One second before the end YouTube must still wait;
    // at the exact end it may start.
    for (double expected : c.cooldowns) {
      EXPECT_EQ(pacing.access_check(now, profile), expected);
      EXPECT_EQ(pacing.cooldown_until(), now + expected);
      EXPECT_TRUE(pacing.youtube_must_wait(now + expected - 1, 0, profile));
      EXPECT_FALSE(pacing.youtube_must_wait(now + expected, 0, profile));
      now += expected;
    }
    // One success short of recovery keeps the level; the last one resets it.
    for (int i = 1; i < c.recovery_successes; ++i) pacing.success(profile);
    EXPECT_EQ(pacing.cooldown_level(), 3);
    pacing.success(profile);
    EXPECT_EQ(pacing.cooldown_level(), 0);
    // After the reset, escalation begins again at the shortest cooldown instead of carrying on
    // from the longest.
    EXPECT_EQ(pacing.access_check(now, profile), c.cooldowns.front());

    // A million seconds later the cooldown just set is long over, so the number of running jobs
    // alone decides: at the limit a start must wait, one below it may go ahead.
    EXPECT_TRUE(pacing.youtube_must_wait(now + 1e6, c.max_concurrent, profile));
    EXPECT_FALSE(pacing.youtube_must_wait(now + 1e6, c.max_concurrent - 1, profile));
    // The end of a job starts the gap. Even with no job running, the next start has to wait until
    // start_gap_seconds have passed since then.
    pacing.job_reaped(now + 1e6, profile);
    EXPECT_TRUE(pacing.youtube_must_wait(now + 1e6 + profile.start_gap_seconds - 0.5, 0, profile));
    EXPECT_EQ(pacing.youtube_resumes_at(), now + 1e6 + profile.start_gap_seconds);
  }
}

// A message wrongly taken for an access check would hold the YouTube queue for a single bad item,
// and one wrongly missed would use up the item's attempts. The near misses therefore matter as
// much as the hits.
TEST(YoutubeAccessRecognition, OnlyTheBotCheckHoldsTheQueue) {
  struct Case {
    QString message;
    bool access_check;
  };
  // "Requested format is not available" counts when it comes from the youtube extractor but not
  // from vimeo. The age check does not count, with or without the controller's prefix, and neither
  // does a rate limit.
  const std::vector<Case> cases = {
      {BOT_CHECK_FAILURE.arg(QStringLiteral("x")), true},
      {QStringLiteral("ERROR: [youtube] x: Sign in to confirm you're not a bot"), true},
      {QStringLiteral("ERROR: [youtube] x: Requested format is not available"), true},
      {AGE_GATE.arg(QStringLiteral("x")), false},
      {QStringLiteral("ERROR: [youtube] x: Sign in to confirm your age"), false},
      {QStringLiteral("ERROR: [vimeo] x: Requested format is not available"), false},
      {QStringLiteral("HTTP Error 429: Too Many Requests"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_youtube_access_check(c.message), c.access_check) << c.message.toStdString();
  }
  // The detail stored with a row has to give back the address it was built from, since the gate
  // and the browser check take their address from there.
  EXPECT_EQ(verification_url_from_detail(verification_detail(youtube(QStringLiteral("a")), QStringLiteral(" m "))),
            youtube(QStringLiteral("a")));
  // A file: address in a stored detail yields no URL, even though the line has the expected form.
  EXPECT_EQ(verification_url_from_detail(QStringLiteral("verification_url=file:///etc/passwd\nm")), std::nullopt);
}

TEST(YoutubeAccess, ManualModeBotCheckPausesTheQueueAndSetsNothingAside) {
  GateWindow window;  // outlives the controller
  ControllerFixture f;
  f.write_settings(QStringLiteral(R"({"max_concurrent_downloads": 2, "youtube_safe_profile": "balanced"})"));
  auto& c = f.make();
  c.attach_window(&window);
  const QString running = QStringLiteral("runningvid1");
  const QString blocked = QStringLiteral("blockedvid1");
  // Keeps the first job busy until it is cancelled, so that the bot check of the second job meets
  // a download in progress and has to stop it.
  f.engine.on(youtube(running), [&](const DownloadRequest& r, const ProgressObserver& p, const EventFlag* cancel) {
    return test::block_until_cancelled(r, p, cancel, running);
  });
  FlakyScript bot{f, blocked, BOT_CHECK_FAILURE, 1};
  f.engine.on(youtube(blocked), bot.script());
  FlakyScript other{f, QStringLiteral("12345"), QString(), 0};
  f.engine.on(OTHER_SITE, other.script());
  const qint64 first = f.add(youtube(running));
  ASSERT_TRUE(ControllerFixture::eventually([&] {
    c.start();
    return f.status_of(first) == queue_status::RUNNING;
  }));
  // Added once the first job holds one of the two slots. The blocked job takes the other, and the
  // third row shows whether a new job starts after the check.
  const qint64 second = f.add(youtube(blocked));
  const qint64 third = f.add(OTHER_SITE);
  ASSERT_GT(third, 0);

  ASSERT_TRUE(ControllerFixture::eventually([&] { return f.status_of(second) == queue_status::PAUSED; }));
  ASSERT_TRUE(c.wait_until_idle(10));
  EXPECT_EQ(f.status_of(first), queue_status::PAUSED);
  // The other site's row was not running, so it stays pending instead of being paused, and its
  // script must not have been called.
  EXPECT_EQ(f.status_of(third), queue_status::PENDING);
  EXPECT_TRUE(other.runs->empty());
  EXPECT_FALSE(any_set_aside(c));
  EXPECT_TRUE(c.queue().get(second).last_error->startsWith(QStringLiteral("verification_url=") + youtube(blocked)));
  EXPECT_TRUE(window.gate_calls().contains(youtube(blocked)));
  // "Aufmerksamkeit" is German for attention. A pause must not be announced as an item that needs
  // it.
  for (const QString& note : window.notification_lines()) EXPECT_FALSE(note.contains(QStringLiteral("Aufmerksamkeit")));

  // Start answers with the prompt until the user has verified.
  c.start();
  EXPECT_FALSE(c.is_running());
  EXPECT_EQ(window.status_lines().last(),
            QStringLiteral("YouTube-Zugriff noch nicht bestätigt. Bitte zuerst die Browser-Sitzung prüfen."));
  EXPECT_EQ(f.status_of(third), queue_status::PENDING);

  // After verification the queue goes on by itself, one job at a time.
  f.engine.on(youtube(running), [&](const DownloadRequest& r, const ProgressObserver&, const EventFlag*) {
    return write_media(r, QStringLiteral("Running"), running);
  });
  c.resume_after_youtube_verification();
  ASSERT_TRUE(ControllerFixture::eventually([&] { return !c.is_running(); }));
  for (qint64 id : {first, second, third}) EXPECT_EQ(f.status_of(id), queue_status::COMPLETED) << id;
  EXPECT_EQ(window.gate_calls().last(), QString());
  // The row ran twice but counts one attempt, because the run that met the bot check gave its
  // attempt back.
  EXPECT_EQ(c.queue().get(second).attempt_count, 1);
}

TEST(YoutubeAccess, StableModeCoolsDownOnlyYoutubeAndAccessChecksUseNoAttempts) {
  ControllerFixture f;
  f.write_settings(QStringLiteral(
      R"({"max_concurrent_downloads": 1, "youtube_access_mode": "stable", "youtube_safe_profile": "balanced"})"));
  auto& c = f.make();
  const QString id = QStringLiteral("stablevid01");
  // Four access checks, then one ordinary failure, then the download.
  auto calls = std::make_shared<std::vector<double>>();
  std::vector<int> attempts;
  // The script reads this id by reference, so it has to be set before c.start() lets the first run
  // begin.
  qint64 yt = 0;
  f.engine.on(youtube(id), [&, calls](const DownloadRequest& r, const ProgressObserver&, const EventFlag*) {
    attempts.push_back(c.queue().get(yt).attempt_count);
    calls->push_back(f.clock.now());
    // The category is given directly here, so the controller must recognise the access check by
    // its text even when the error is marked restricted.
    if (calls->size() <= 4) throw DownloadError(BOT_CHECK_FAILURE.arg(id), ErrorCategory::restricted);
    if (calls->size() == 5) throw DownloadError(QStringLiteral("HTTP Error 500"), ErrorCategory::temporary);
    return write_media(r, QStringLiteral("Stable"), id);
  });
  FlakyScript other{f, QStringLiteral("12345"), QString(), 0};
  f.engine.on(OTHER_SITE, other.script());
  yt = f.add(youtube(id));
  const qint64 site = f.add(OTHER_SITE);
  c.start();
  ASSERT_TRUE(ControllerFixture::eventually([&] { return !c.is_running(); }, 30000));
  // Access checks give their attempt back: the ordinary failure after four
  // of them is the first counted one, so the item is retried, not failed.
  EXPECT_EQ(attempts, (std::vector<int>{1, 1, 1, 1, 1, 2}));
  EXPECT_EQ(f.status_of(yt), queue_status::COMPLETED);
  EXPECT_EQ(f.status_of(site), queue_status::COMPLETED);
  EXPECT_FALSE(any_set_aside(c));

  // The other site ran while YouTube cooled down.
  ASSERT_EQ(other.runs->size(), 1u);
  ASSERT_EQ(calls->size(), 6u);
  EXPECT_GE(other.runs->front(), (*calls)[0]);
  // 300 seconds is the first balanced cooldown. With a single slot, the other site can run within
  // it only if the waiting YouTube row does not occupy that slot.
  EXPECT_LT(other.runs->front(), (*calls)[0] + 300);
  // Each check waited its cooldown (plus at most a start gap and one wait step).
  const std::vector<double> cooldowns{300, 600, 1200, 2700};
  for (size_t i = 0; i < cooldowns.size(); ++i) {
    const double gap = (*calls)[i + 1] - (*calls)[i];
    EXPECT_GE(gap, cooldowns[i]) << i;
    EXPECT_LE(gap, cooldowns[i] + 10) << i;
  }
  // One success is not enough to lower the level, since balanced needs eight in a row of
  // checks-free downloads before it resets.
  EXPECT_EQ(c.youtube_access().pacing_snapshot().cooldown_level(), 3);
  EXPECT_EQ(c.youtube_access().pacing_snapshot().successes_since_gate(), 1);
}

// Between the two downloads no job is running, yet the run must not count as finished. If it did,
// the "close" action would fire before the second download.
TEST(YoutubeAccess, StableModeStartGapKeepsTheRunAliveUntilTheNextYoutubeStart) {
  ControllerFixture f;
  f.write_settings(QStringLiteral(R"({"max_concurrent_downloads": 1, "youtube_access_mode": "stable",
                                      "youtube_safe_profile": "overnight", "on_download_complete": "close"})"));
  auto& c = f.make();
  FlakyScript first{f, QStringLiteral("gapvideo001"), QString(), 0};
  FlakyScript second{f, QStringLiteral("gapvideo002"), QString(), 0};
  f.engine.on(youtube(first.id), first.script());
  f.engine.on(youtube(second.id), second.script());
  const qint64 a = f.add(youtube(first.id));
  const qint64 b = f.add(youtube(second.id));
  c.start();
  ASSERT_TRUE(ControllerFixture::eventually([&] { return !c.is_running(); }));
  EXPECT_EQ(f.status_of(a), queue_status::COMPLETED);
  EXPECT_EQ(f.status_of(b), queue_status::COMPLETED);
  ASSERT_EQ(second.runs->size(), 1u);
  EXPECT_GE(second.runs->front() - first.runs->front(), 8);
  EXPECT_TRUE(
      f.window.status_lines().contains(QStringLiteral("YouTube-Stabilitätsmodus – nächster Start in 8 Sekunden.")));
  // The run ended once, after the second download.
  EXPECT_EQ(f.window.completion_actions, QStringList{QStringLiteral("close")});
}

// The age check concerns one video, so the gate stays open and the next YouTube row downloads in
// the same run.
TEST(YoutubeAccess, AgeGateSetsAsideOnlyItsItem) {
  ControllerFixture f;
  auto& c = f.make();
  const QString aged = QStringLiteral("agedvideo01");
  FlakyScript gate{f, aged, AGE_GATE, 1};
  f.engine.on(youtube(aged), gate.script());
  FlakyScript fine{f, QStringLiteral("finevideo01"), QString(), 0};
  f.engine.on(youtube(fine.id), fine.script());
  const qint64 a = f.add(youtube(aged));
  const qint64 b = f.add(youtube(fine.id));
  c.start();
  ASSERT_TRUE(ControllerFixture::eventually([&] { return !c.is_running(); }));
  EXPECT_EQ(f.status_of(a), queue_status::NEEDS_ATTENTION);
  EXPECT_TRUE(c.queue().get(a).last_error->startsWith(QStringLiteral("Altersbeschränktes YouTube-Video")));
  // The raw message carries this phrase in its prefix. The stored error has to be the German
  // explanation instead, or the row would read like an access check.
  EXPECT_FALSE(c.queue().get(a).last_error->contains(QStringLiteral("verification required")));
  EXPECT_EQ(f.status_of(b), queue_status::COMPLETED);
  EXPECT_EQ(c.youtube_access().closed_gate(), std::nullopt);
}

TEST(YoutubeAccess, RemovingOrClearingThePausedRowsLetsStartRunOtherRows) {
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "clear" : "remove");
    ControllerFixture f;
    auto& c = f.make();
    FlakyScript other{f, QStringLiteral("12345"), QString(), 0};
    f.engine.on(OTHER_SITE, other.script());
    // With 99 failures the YouTube row cannot complete by chance. The gate is confirmed closed
    // before the row goes, so finding it open afterwards means something.
    const qint64 yt = paused_by_bot_check(f, QStringLiteral("botcheckvid"), 99);
    ASSERT_TRUE(c.youtube_access().closed_gate().has_value());
    if (clear) {
      c.clear_queue(false);
    } else {
      c.remove_queue_item(QString::number(yt));
    }
    const qint64 site = f.add(OTHER_SITE);
    c.start();
    ASSERT_TRUE(ControllerFixture::eventually([&] { return f.status_of(site) == queue_status::COMPLETED; }));
    EXPECT_EQ(c.youtube_access().closed_gate(), std::nullopt);
  }
}

TEST(YoutubeAccess, OnlyARateLimitHoldsTheWholeQueue) {
  struct Case {
    QString message;
    bool holds;
  };
  // The second message contains 429 twice, but as part of a file name and in brackets, not as an
  // HTTP status. It must get an ordinary retry.
  const std::vector<Case> cases = {
      {QStringLiteral("ERROR: HTTP Error 429: Too Many Requests"), true},
      {QStringLiteral("ERROR: unable to download clip-429 [429]: connection reset"), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message.toStdString());
    ControllerFixture f;
    auto& c = f.make();
    FlakyScript job{f, QStringLiteral("12345"), k.message, 1};
    f.engine.on(OTHER_SITE, job.script());
    const qint64 id = f.add(OTHER_SITE);
    c.start();
    ASSERT_TRUE(ControllerFixture::eventually([&] { return f.status_of(id) == queue_status::COMPLETED; }, 20000));
    ASSERT_EQ(job.runs->size(), 2u);
    // Time between the failed run and the retry. A rate limit must wait at least 1800 seconds, an
    // ordinary failure at least 300 but less than 1800.
    const double waited = (*job.runs)[1] - (*job.runs)[0];
    if (k.holds) {
      EXPECT_GE(waited, 1800);
    } else {
      EXPECT_GE(waited, 300);
      EXPECT_LT(waited, 1800);
    }
    bool held = false;
    for (const QString& s : f.window.status_lines()) held |= s.startsWith(QStringLiteral("Dienst antwortet mit Limit"));
    EXPECT_EQ(held, k.holds);
  }
}

TEST(YoutubeAccess, MissingCookieStoreSwitchesToNoCookiesOnceAndRetriesAtOnce) {
  ControllerFixture f;
  f.write_settings(QStringLiteral(R"({"youtube_cookies_from_browser": "chrome", "youtube_safe_profile": "balanced"})"));
  auto& c = f.make();
  FlakyScript job{f, QStringLiteral("cookievid01"),
                  QStringLiteral("ERROR: could not find chrome cookies database in \"/home/u/.config/google-chrome\""),
                  1};
  f.engine.on(youtube(job.id), job.script());
  const qint64 row = f.add(youtube(job.id));
  c.start();
  ASSERT_TRUE(ControllerFixture::eventually([&] { return f.status_of(row) == queue_status::COMPLETED; }));
  ASSERT_EQ(job.runs->size(), 2u);
  // Well below the 300 seconds an ordinary failure waits: once cookies are switched off the cause
  // is gone, so waiting would gain nothing.
  EXPECT_LT((*job.runs)[1] - (*job.runs)[0], 10);
  const std::vector<DownloadRequest> calls = f.engine.calls();
  EXPECT_EQ(calls.front().youtube_cookies_from_browser, QStringLiteral("chrome"));
  EXPECT_EQ(calls.back().youtube_cookies_from_browser, QStringLiteral("none"));
  EXPECT_EQ(c.settings().youtube_cookies_from_browser, QStringLiteral("none"));
  // Unlike an access check, this failure keeps its attempt, so two runs count as two.
  EXPECT_EQ(c.queue().get(row).attempt_count, 2);
}

TEST(YoutubeAccess, StartUpTurnsOldAccessCheckQuarantinesIntoResumableRows) {
  for (const QString& mode : {QStringLiteral("manual"), QStringLiteral("stable")}) {
    SCOPED_TRACE(mode.toStdString());
    ControllerFixture f;
    f.make();
    const QString detail = verification_detail(youtube(QStringLiteral("aaaaaaaaaa1")), BOT_CHECK_FAILURE.arg(1));
    const qint64 a = f.add(youtube(QStringLiteral("aaaaaaaaaa1")));
    const qint64 b = f.add(youtube(QStringLiteral("bbbbbbbbbb1")));
    const qint64 cookie = f.add(youtube(QStringLiteral("cccccccccc1")));
    const qint64 aged = f.add(youtube(QStringLiteral("dddddddddd1")));
    DownloadQueue& q = f.controller->queue();
    // Four kinds of leftover rows: an access check with its address, one with the bare message, a
    // missing cookie store with an hour still to wait, and an age check that must stay as it is.
    q.mark(a, queue_status::NEEDS_ATTENTION, detail);
    q.mark(b, queue_status::FAILED, BOT_CHECK_FAILURE.arg(2));
    q.retry(cookie, 3600, QStringLiteral("ERROR: could not find firefox cookies database"));
    q.mark(aged, queue_status::NEEDS_ATTENTION, AGE_GATE.arg(4));
    // The first controller has to be gone before the settings change, so that the next make() does
    // its start-up work on the rows left behind.
    f.controller.reset();
    f.write_settings(QStringLiteral(R"({"youtube_access_mode": "%1", "youtube_safe_profile": "careful",
                                        "youtube_cookies_from_browser": "firefox"})")
                         .arg(mode));
    auto& c = f.make();

    const QString held = mode == QStringLiteral("stable") ? queue_status::RETRY_WAIT : queue_status::PAUSED;
    EXPECT_EQ(f.status_of(a), held);
    EXPECT_EQ(f.status_of(b), held);
    EXPECT_EQ(c.queue().get(a).last_error, detail);
    EXPECT_EQ(f.status_of(aged), queue_status::NEEDS_ATTENTION);
    const QueueItem released = c.queue().get(cookie);
    EXPECT_EQ(released.status, queue_status::RETRY_WAIT);
    EXPECT_EQ(released.last_error, std::nullopt);
    // A missing time becomes 1e18 and fails the comparison, so the row passes only if it has a
    // time that is already due.
    EXPECT_LE(released.available_at.value_or(1e18), f.clock.now());
    EXPECT_EQ(c.settings().youtube_cookies_from_browser, QStringLiteral("none"));
    EXPECT_TRUE(c.startup_notice().contains(
        QStringLiteral("1 Download(s) ohne die nicht verfügbare Browser-Anmeldung erneut freigegeben.")));
    if (mode == QStringLiteral("manual")) {
      // The gate takes the address of the first row, whose detail names it. The count of 2 in the
      // notice covers that row and the one with the bare message.
      EXPECT_EQ(c.youtube_access().closed_gate(), youtube(QStringLiteral("aaaaaaaaaa1")));
      EXPECT_TRUE(
          c.startup_notice().contains(QStringLiteral("2 wegen einer YouTube-Zugriffsprüfung quarantänisierte")));
    } else {
      EXPECT_EQ(c.youtube_access().closed_gate(), std::nullopt);
      EXPECT_TRUE(c.startup_notice().contains(
          QStringLiteral("2 wegen einer YouTube-Zugriffsprüfung zur automatischen Fortsetzung vorgemerkt.")));
    }
  }
}

TEST(YoutubeAccess, SwitchingToStableModeReleasesPausedAccessChecksAndOpensTheGate) {
  GateWindow window;  // outlives the controller
  ControllerFixture f;
  auto& c = f.make();
  c.attach_window(&window);
  const qint64 row = paused_by_bot_check(f, QStringLiteral("policyvid01"), 1);
  ASSERT_TRUE(c.youtube_access().closed_gate().has_value());

  // The save hands the previous policy over; the released row runs again.
  c.save_settings({{QStringLiteral("youtube_access_mode"), QStringLiteral("stable")},
                   {QStringLiteral("youtube_safe_profile"), QStringLiteral("balanced")}});
  EXPECT_EQ(c.youtube_access().closed_gate(), std::nullopt);
  EXPECT_EQ(window.gate_calls().last(), QString());
  EXPECT_TRUE(window.log_lines().contains(
      QStringLiteral("1 YouTube-Download(s) wurden in den stabilen automatischen Modus übernommen.")));
  // The test does not call start() again; saving the new mode has to set the queue going.
  ASSERT_TRUE(ControllerFixture::eventually([&] { return f.status_of(row) == queue_status::COMPLETED; }));
  // Nothing is released twice: a second save with the same policy finds nothing.
  EXPECT_EQ(c.apply_youtube_policy(QStringLiteral("stable"), QStringLiteral("balanced")), 0);
}

TEST(YoutubeAccessRaces, AStaleGateOpeningNeverHidesACheckArrivingMeanwhile) {
  GateWindow window;  // outlives the controller
  ControllerFixture f;
  test::Gate opening;
  std::atomic<bool> hold{false};
  f.on_checkpoint = [&](RacePoint point, qint64) {
    // exchange(false) stops just the first thread that arrives after hold is set. Later readers
    // pass, so the checkpoint cannot trap a second thread, and the setup runs through while hold
    // is still false.
    if (point == RacePoint::access_gate_read && hold.exchange(false)) opening.arrive_and_wait();
  };
  auto& c = f.make();
  c.attach_window(&window);
  // The gate is closed, but the user removed the row that closed it.
  const qint64 stale = paused_by_bot_check(f, QStringLiteral("stalevideo1"), 99);
  c.remove_queue_item(QString::number(stale));
  const QString fresh_source = youtube(QStringLiteral("freshvideo1"));
  const qint64 fresh = f.add(fresh_source);

  hold = true;
  // Called for its side effect: it finds that the row behind the gate is gone and begins to open
  // it, then stops at the checkpoint.
  std::thread opener([&] { c.youtube_access().closed_gate(); });
  ASSERT_TRUE(opening.wait_arrived());
  // Meanwhile another job meets the check: its row is stored, then the gate closes.
  std::atomic<pid_t> checking_thread{0};
  std::thread check([&] {
    // The proc path needs the kernel's thread id, which std::thread::id does not provide.
    checking_thread = static_cast<pid_t>(::syscall(SYS_gettid));
    const QString detail = verification_detail(fresh_source, BOT_CHECK_FAILURE.arg(QStringLiteral("freshvideo1")));
    c.queue().mark(fresh, queue_status::PAUSED, detail);
    c.youtube_access().outcome_stored(c.queue().get(fresh),
                                      QueueTransition::set_to(QueueTransition::Target::paused, detail), detail);
  });
  // The check reaches the gate while the opening is held: its row is stored,
  // and it waits for the gate's lock, which the held opening keeps.
  EXPECT_TRUE(ControllerFixture::eventually([&] { return f.status_of(fresh) == queue_status::PAUSED; }))
      << "the check never stored its row";
  EXPECT_TRUE(ControllerFixture::eventually([&] { return waits_on_a_lock(checking_thread.load()); }))
      << "the check never reached the gate";
  // Released only after the check has stored its row and is waiting. Letting go earlier could run
  // the two one after the other, and the test would pass without meeting the race.
  opening.release();
  opener.join();
  check.join();
  // Both the stored gate and the window's last call must name the new address. An opening that
  // finished last would leave the window with an empty one.
  EXPECT_EQ(c.youtube_access().closed_gate(), fresh_source);
  EXPECT_EQ(window.gate_calls().last(), fresh_source);
}

// A browser program that records its arguments and, like a user signing in,
// leaves a cookie store in the profile folder it was given.
QString write_fake_chrome(const QString& folder, const QString& record) {
  const QString path = QDir(folder).filePath(QStringLiteral("google-chrome"));
  // Uses full paths for mkdir and mv because the test's PATH holds nothing but this script. The
  // cookie store is made before the record, and the record is moved into place when complete, so a
  // test that sees the record finds both finished.
  test::write_text(path, QStringLiteral("#!/bin/sh\n"
                                        "profile=\n"
                                        "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) "
                                        "profile=\"${a#--user-data-dir=}\";; esac; done\n"
                                        "/bin/mkdir -p \"$profile/Default\" && : > \"$profile/Default/Cookies\"\n"
                                        "printf '%s\\n' \"$@\" > \"%1.tmp\" && /bin/mv \"%1.tmp\" \"%1\"\n")
                             .arg(record));
  QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
  return path;
}

TEST(YoutubeVerification, IsolatedBrowserSessionIsCheckedAndTheQueueResumes) {
  GateWindow window;  // outlives the controller
  ControllerFixture f;
  const QString bin = f.dir.file(QStringLiteral("bin"));
  QDir().mkpath(bin);
  const QString record = f.dir.file(QStringLiteral("browser-args.txt"));
  write_fake_chrome(bin, record);
  // Nothing of the real user's browsers may be found or touched.
  test::ScopedEnv env;
  env.set("PATH", bin);
  env.set("HOME", f.dir.file(QStringLiteral("home")));
  std::vector<std::pair<QString, QString>> probes;
  ControllerOptions options = f.options();
  // Stands in for the real session check and notes what it was asked. Returning without an
  // exception counts as a working session.
  options.session_probe = [&](const QString& source, const QString& spec) { probes.emplace_back(source, spec); };
  f.controller = std::make_unique<LocalDownloadController>(f.paths, options);
  auto& c = *f.controller;
  c.attach_window(&window);

  // Without any address there is nothing to check, and nothing is logged.
  const int logs_before = window.log_lines().size();
  // No row is paused yet, so there is no address to fall back on. Once one is, the same empty
  // argument gets as far as looking for a browser session.
  EXPECT_EQ(c.check_youtube_access(QString(), std::nullopt).reason, QStringLiteral("missing_url"));
  EXPECT_EQ(window.log_lines().size(), logs_before);

  const QString id = QStringLiteral("verifyvid01");
  const qint64 row = paused_by_bot_check(f, id, 1);
  ASSERT_EQ(f.status_of(row), queue_status::PAUSED);

  const YoutubeVerificationBrowserChoices choices = c.youtube_verification_browser_choices();
  ASSERT_EQ(choices.browsers.size(), 1u);
  EXPECT_EQ(choices.browsers.front().key, QStringLiteral("chrome"));
  EXPECT_EQ(choices.selected, QStringLiteral("auto"));

  // Not signed in yet: the isolated profile holds no session.
  EXPECT_EQ(c.check_youtube_access(QString(), std::nullopt).reason, QStringLiteral("browser_unavailable"));

  const YoutubeVerificationOpenResult opened = c.open_youtube_verification(youtube(id), QStringLiteral("auto"));
  ASSERT_TRUE(opened.ok) << opened.reason.toStdString();
  EXPECT_EQ(opened.browser_key, QStringLiteral("chrome"));
  EXPECT_EQ(opened.browser, QStringLiteral("Google Chrome"));
  ASSERT_TRUE(ControllerFixture::eventually([&] { return QFileInfo::exists(record); }));
  const QStringList args = test::read_text(record).split(u'\n', Qt::SkipEmptyParts);
  const QString profile = QDir(f.paths.youtube_verification_profiles()).filePath(QStringLiteral("chrome"));
  EXPECT_TRUE(args.contains(QStringLiteral("--user-data-dir=") + profile)) << args.join(u' ').toStdString();
  ASSERT_GE(args.size(), 2);
  // The "--" ends the browser's options, so the address after it cannot be read as a switch.
  EXPECT_EQ(args[args.size() - 2], QStringLiteral("--"));
  EXPECT_EQ(args.last(), youtube(id));

  const YoutubeAccessCheckResult checked = c.check_youtube_access(QString(), std::nullopt);
  ASSERT_TRUE(checked.ok) << checked.reason.toStdString();
  // One probe in total: the two earlier checks gave up before reaching it.
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes.front().first, youtube(id));
  const QString spec = QStringLiteral("chrome:") + QDir(profile).filePath(QStringLiteral("Default"));
  EXPECT_EQ(probes.front().second, spec);
  EXPECT_EQ(c.settings().youtube_session_browser, QStringLiteral("chrome"));

  c.resume_after_youtube_verification();
  ASSERT_TRUE(ControllerFixture::eventually([&] { return f.status_of(row) == queue_status::COMPLETED; }));
  // The resumed download must use the very profile that was just checked, not the user's ordinary
  // browser.
  EXPECT_EQ(f.engine.calls().back().youtube_cookies_from_browser_spec, spec);
  const QString destination = c.queue().get(row).destination.value_or(QString());
  EXPECT_EQ(QFileInfo(destination).absolutePath(),
            QFileInfo(download_layout(f.downloads, false).queue_directory).absoluteFilePath());
  EXPECT_TRUE(QFileInfo::exists(destination));
  EXPECT_EQ(window.gate_calls().last(), QString());
}

}  // namespace
}  // namespace velmora
