// The application is killed (SIGKILL) while the engine is writing a download's
// .part file. The engine runs in its own session, so the kill itself does not
// reach it; unless it dies with us it would keep writing the file that the next
// start resumes with a second engine.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <csignal>
#include <thread>

#include "controller_fixture.h"

namespace velmora {
namespace {

using std::chrono::milliseconds;

ControllerOptions slow_engine_options() {
  ControllerOptions options;
  options.engine_executable = [](const QString&) { return test::fake_program(QStringLiteral("slow_part_engine.py")); };
  options.engine_version = [](const QString&) { return std::optional<QString>(QStringLiteral("2025.04.30")); };
  options.ffmpeg_location = [] { return std::optional<QString>(); };
  return options;
}

using test::processes_mentioning;
using test::running;

qint64 part_bytes(const QString& folder) {
  qint64 total = 0;
  QDirIterator it(folder, {QStringLiteral("*.part")}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) total += QFileInfo(it.next()).size();
  return total;
}

// Runs in the child: the controller downloads until the process is killed.
TEST(OrphanEngine, DISABLED_Application) {
  const QString data = qEnvironmentVariable("VELMORA_ORPHAN_DATA");
  if (data.isEmpty()) GTEST_SKIP();
  LocalDownloadController controller(RuntimePaths{data}, slow_engine_options());
  controller.start();
  std::this_thread::sleep_for(std::chrono::seconds(120));
}

TEST(OrphanEngine, KilledApplicationLeavesNoEngineRunning) {
  test::TempDir dir;
  const QString data = dir.file(QStringLiteral("data"));
  const QString media = dir.file(QStringLiteral("media"));
  const QString pids = dir.file(QStringLiteral("engine.pids"));
  test::write_text(data + QStringLiteral("/settings.json"),
                   QStringLiteral(R"({"max_concurrent_downloads": 1, "youtube_cookies_from_browser": "none",
                                      "download_directory": "%1"})")
                       .arg(media));
  {
    DownloadQueue queue(data + QStringLiteral("/queue.sqlite3"));
    queue.enqueue(test::youtube(QStringLiteral("AbCdEf12345")), std::nullopt, QStringLiteral("audio"),
                  QStringLiteral("mp3"), media);
  }

  QProcess application;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("VELMORA_ORPHAN_DATA"), data);
  env.insert(QStringLiteral("VELMORA_FAKE_ENGINE_PIDS"), pids);
  application.setProcessEnvironment(env);
  application.setProcessChannelMode(QProcess::ForwardedChannels);
  application.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=OrphanEngine.DISABLED_Application"),
                     QStringLiteral("--gtest_also_run_disabled_tests")});
  ASSERT_TRUE(application.waitForStarted(30000));

  // Mid-download: the engine has started and its .part file is growing. The
  // application is this test program starting again, slow on a loaded machine.
  pid_t engine = 0;
  qint64 written = 0;
  test::ControllerFixture::eventually(
      [&] {
        engine = test::read_text(pids).section(u'\n', 0, 0).trimmed().toInt();
        written = part_bytes(media);
        return engine != 0 && written != 0;
      },
      60000);
  ASSERT_GT(engine, 0) << "the engine never started";
  ASSERT_GT(written, 0) << "the engine wrote no .part file";
  ASSERT_TRUE(running(engine));

  ::kill(static_cast<pid_t>(application.processId()), SIGKILL);
  ASSERT_TRUE(application.waitForFinished(30000));

  test::ControllerFixture::eventually([&] { return !running(engine) && processes_mentioning(media).empty(); });
  EXPECT_FALSE(running(engine)) << "the engine outlived the killed application";
  const std::vector<pid_t> left = processes_mentioning(media);
  EXPECT_TRUE(left.empty()) << left.size() << " process(es) still working on the download folder";

  // Nothing writes the .part file any more.
  const qint64 settled = part_bytes(media);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(part_bytes(media), settled);

  // Leave nothing behind for later tests, whatever failed above.
  if (running(engine)) ::kill(engine, SIGKILL);
  for (pid_t pid : processes_mentioning(media)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace velmora
