// The controller with the real yt-dlp: a YouTube-style link whose first run
// meets YouTube's bot check pauses the queue; the user verifies in the
// isolated browser profile (a stand-in browser that leaves a cookie store
// there), the strict session check runs the real engine on that profile, and
// the resumed download completes into the queue folder. In stable mode the
// same bot check only cools YouTube down while another site's link goes on.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "base/download_layout.h"
#include "controller_fixture.h"
#include "planning/queue.h"

namespace velmora {
namespace {

// The controller runs the real yt-dlp through the address shim.
LocalDownloadController& with_real_engine(test::ControllerFixture& f) {
  ControllerOptions options;
  options.engine_executable = [](const QString&) { return test::fake_program(QStringLiteral("yt_dlp_local_shim.py")); };
  f.controller = std::make_unique<LocalDownloadController>(f.paths, options);
  f.controller->attach_window(&f.window);
  return *f.controller;
}

TEST(YoutubeAccessWithRealEngine, BotCheckPausesAndVerifiedSessionResumesTheDownload) {
  const QString id = QStringLiteral("BotChk12345");
  test::TempDir served;
  test::make_media(served.path(), id + QStringLiteral(".mp4"), QStringLiteral("video"), 2);
  test::LocalHttpServer server(served.path());

  test::ControllerFixture f;
  const QString bin = f.dir.file(QStringLiteral("bin"));
  QDir().mkpath(bin);
  ASSERT_TRUE(QFile::link(test::fake_program(QStringLiteral("fake_verification_browser.py")),
                          QDir(bin).filePath(QStringLiteral("google-chrome"))));
  const QString record = f.dir.file(QStringLiteral("browser-args.txt"));
  test::ScopedEnv env;
  env.set("VELMORA_SHIM_BASE", server.url(QString()));
  env.set("VELMORA_SHIM_BOT_CHECK", QStringLiteral("%1:1:%2").arg(id, f.dir.file(QStringLiteral("bot-count"))));
  env.set("VELMORA_BROWSER_RECORD", record);
  // The stand-in browser comes first; the user's own browsers and profiles stay out of reach.
  env.set("PATH", bin + QLatin1Char(':') + qEnvironmentVariable("PATH"));
  env.set("HOME", f.dir.file(QStringLiteral("home")));

  f.write_settings(QStringLiteral(R"({"youtube_cookies_from_browser": "none", "youtube_safe_profile": "balanced"})"));
  auto& c = with_real_engine(f);
  const auto log = [&] { return f.window.log_lines().join(u'\n').toStdString(); };

  const qint64 row = f.add(test::youtube(id));
  c.start();
  ASSERT_TRUE(c.wait_until_idle(120)) << log();
  ASSERT_EQ(f.status_of(row), queue_status::PAUSED) << log();
  EXPECT_TRUE(c.queue().get(row).last_error->startsWith(QStringLiteral("verification_url=") + test::youtube(id)));
  EXPECT_TRUE(c.youtube_access().closed_gate().has_value());

  const YoutubeVerificationOpenResult opened = c.open_youtube_verification(QString(), QStringLiteral("chrome"));
  ASSERT_TRUE(opened.ok) << opened.reason.toStdString() << "\n" << log();
  ASSERT_TRUE(test::ControllerFixture::eventually([&] { return QFileInfo::exists(record); }, 20000));
  const QString profile = QDir(f.paths.youtube_verification_profiles()).filePath(QStringLiteral("chrome"));
  EXPECT_TRUE(test::read_text(record).contains(QStringLiteral("--user-data-dir=") + profile));

  const YoutubeAccessCheckResult checked = c.check_youtube_access(test::youtube(id), QStringLiteral("chrome"));
  ASSERT_TRUE(checked.ok) << checked.reason.toStdString() << "\n" << log();

  c.resume_after_youtube_verification();
  ASSERT_TRUE(test::ControllerFixture::eventually([&] { return !c.is_running(); }, 120000)) << log();
  const QueueItem item = c.queue().get(row);
  ASSERT_EQ(item.status, queue_status::COMPLETED) << item.last_error.value_or(QString()).toStdString() << "\n" << log();
  const QFileInfo file(item.destination.value_or(QString()));
  EXPECT_EQ(file.absolutePath(), download_layout(f.downloads, false).queue_directory);
  EXPECT_GT(test::media_duration(file.absoluteFilePath()), 1.0);
  EXPECT_EQ(item.attempt_count, 1);
}

TEST(YoutubeAccessWithRealEngine, StableModeBotCheckCoolsYoutubeDownWhileAnotherSiteCompletes) {
  const QString youtube_id = QStringLiteral("StblChk1234");
  const QString other_id = QStringLiteral("OtherSite12");
  test::TempDir served;
  test::make_media(served.path(), youtube_id + QStringLiteral(".mp4"), QStringLiteral("video"), 2);
  test::make_media(served.path(), other_id + QStringLiteral(".mp4"), QStringLiteral("video"), 2);
  test::LocalHttpServer server(served.path());

  test::ControllerFixture f;
  const QString counter = f.dir.file(QStringLiteral("bot-count"));
  test::ScopedEnv env;
  env.set("VELMORA_SHIM_BASE", server.url(QString()));
  // Every YouTube run meets the bot check; the other site never does.
  env.set("VELMORA_SHIM_BOT_CHECK", QStringLiteral("%1:99:%2").arg(youtube_id, counter));
  env.set("HOME", f.dir.file(QStringLiteral("home")));

  // One slot: the other link can only start once the YouTube job has given it up.
  f.write_settings(QStringLiteral(R"({"youtube_cookies_from_browser": "none", "youtube_access_mode": "stable",
                                      "youtube_safe_profile": "balanced", "max_concurrent_downloads": 1})"));
  auto& c = with_real_engine(f);
  const auto log = [&] { return f.window.log_lines().join(u'\n').toStdString(); };

  const qint64 youtube_row = f.add(test::youtube(youtube_id));
  // Another supported site; the shim serves it from the same local server.
  const QString other_link = QStringLiteral("https://www.reddit.com/r/clips/comments/") + other_id;
  f.add(other_link, QStringLiteral("video"), QStringLiteral("360p"));
  qint64 other_row = -1;  // the queue stores the link in its own canonical form
  for (const QueueItem& item : c.queue().list_items()) {
    if (item.value.contains(other_id)) other_row = item.id;
  }
  ASSERT_GT(youtube_row, 0);
  ASSERT_GT(other_row, 0) << f.window.status_lines().join(u'\n').toStdString() << "\n" << log();
  c.start();
  ASSERT_TRUE(test::ControllerFixture::eventually(
      [&] {
        return f.status_of(other_row) == queue_status::COMPLETED || f.status_of(other_row) == queue_status::FAILED ||
               f.status_of(other_row) == queue_status::NEEDS_ATTENTION;
      },
      120000))
      << log();

  const QueueItem other = c.queue().get(other_row);
  ASSERT_EQ(other.status, queue_status::COMPLETED) << other.last_error.value_or(QString()).toStdString() << "\n"
                                                   << log();
  const QFileInfo file(other.destination.value_or(QString()));
  EXPECT_EQ(file.absolutePath(), download_layout(f.downloads, false).queue_directory);
  EXPECT_GT(test::media_duration(file.absoluteFilePath()), 1.0);

  // YouTube waits out its cooldown instead of pausing the queue or being set aside.
  const QueueItem held = c.queue().get(youtube_row);
  EXPECT_EQ(held.status, queue_status::RETRY_WAIT) << log();
  EXPECT_TRUE(
      held.last_error.value_or(QString()).startsWith(QStringLiteral("verification_url=") + test::youtube(youtube_id)));
  EXPECT_FALSE(c.youtube_access().closed_gate().has_value());
  EXPECT_EQ(test::read_text(counter).trimmed(), QStringLiteral("1"));  // not retried during the cooldown
  EXPECT_TRUE(f.window.status_lines().contains(
      QStringLiteral("YouTube hat vorübergehend gebremst – automatische Fortsetzung in 5 Minuten.")))
      << f.window.status_lines().join(u'\n').toStdString();
  // The row still waiting keeps the scheduler alive; pausing ends the run.
  c.pause();
  EXPECT_TRUE(c.wait_until_idle(30));
}

}  // namespace
}  // namespace velmora
