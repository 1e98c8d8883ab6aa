// The controller with the real yt-dlp: a YouTube-style link whose first run
// meets YouTube's bot check pauses the queue; the user verifies in the
// isolated browser profile (a stand-in browser that leaves a cookie store
// there), the strict session check runs the real engine on that profile, and
// the resumed download completes into the queue folder.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "base/download_layout.h"
#include "controller_fixture.h"

namespace velmora {
namespace {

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
  ControllerOptions options;
  options.engine_executable = [](const QString&) { return test::fake_program(QStringLiteral("yt_dlp_local_shim.py")); };
  f.controller = std::make_unique<LocalDownloadController>(f.paths, options);
  f.controller->attach_window(&f.window);
  auto& c = *f.controller;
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

}  // namespace
}  // namespace velmora
