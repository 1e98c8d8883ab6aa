// A process running the controller is killed (SIGKILL) in the middle of a
// throttled download, again and again. After each kill the next start must find
// the queue intact: no row lost or doubled, the interrupted row resumed or set
// aside as the settings say.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <csignal>
#include <thread>

#include "base/sqlite.h"
#include "controller_fixture.h"

namespace velmora {
namespace {

const QStringList IDS{QStringLiteral("AbCdEf12345"), QStringLiteral("BcDeFg23456"), QStringLiteral("CdEfGh34567")};

ControllerOptions shim_options() {
  ControllerOptions options;
  options.engine_executable = [](const QString&) { return test::fake_program(QStringLiteral("yt_dlp_local_shim.py")); };
  return options;
}

// Runs in the child: start the queue and keep downloading until killed.
TEST(ControllerCrash, DISABLED_Child) {
  const QString data = qEnvironmentVariable("VELMORA_CRASH_DATA");
  if (data.isEmpty()) GTEST_SKIP();
  LocalDownloadController controller(RuntimePaths{data}, shim_options());
  controller.start();
  std::this_thread::sleep_for(std::chrono::seconds(120));
}

// Ends engine processes a killed controller left behind: they run in their
// own process groups, so the kill does not reach them.
void kill_orphans(const QString& marker) {
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool numeric = false;
    const int pid = entry.toInt(&numeric);
    if (!numeric) continue;
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
    if (!cmdline.open(QIODevice::ReadOnly)) continue;
    if (QString::fromUtf8(cmdline.readAll()).contains(marker)) ::kill(pid, SIGKILL);
  }
}

// Waits until the child has claimed a row (read-only: the child keeps writing),
// so a kill can be aimed inside a download however slowly the child starts.
bool wait_for_running_row(const QString& queue_file, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    try {
      SqliteConnection db(queue_file, {.read_only = true});
      if (db.query_one(QStringLiteral("SELECT 1 FROM queue_items WHERE status = 'running'"))) return true;
    } catch (const SqliteError&) {
      // Busy or not readable yet: look again.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(ControllerCrash, KilledMidDownloadLosesNothing) {
  const int rounds =
      qEnvironmentVariableIsSet("VELMORA_CRASH_ROUNDS") ? qEnvironmentVariableIntValue("VELMORA_CRASH_ROUNDS") : 20;
  test::TempDir served;
  for (const QString& id : IDS)
    test::make_media(served.path(), id + QStringLiteral(".mp4"), QStringLiteral("video"), 2);
  test::LocalHttpServer server(served.path());
  qputenv("VELMORA_SHIM_BASE", server.url(QString()).toUtf8());
  // About 3 seconds per job, so kills land inside downloads.
  qputenv("VELMORA_SHIM_QUERY", "?rate=25000");

  int interrupted_seen = 0;
  bool completed_after_restart = false;
  for (int round = 0; round < rounds; ++round) {
    const bool resume = round % 2 == 0;
    test::TempDir dir;
    const QString data = dir.file(QStringLiteral("data"));
    const QString media = dir.file(QStringLiteral("media"));
    test::write_text(data + QStringLiteral("/settings.json"),
                     QStringLiteral(R"({"max_concurrent_downloads": 1, "youtube_cookies_from_browser": "none",
                                        "resume_unfinished_on_start": %1, "download_directory": "%2"})")
                         .arg(resume ? QStringLiteral("true") : QStringLiteral("false"), media));
    {
      DownloadQueue queue(data + QStringLiteral("/queue.sqlite3"));
      for (const QString& id : IDS) {
        queue.enqueue(test::youtube(id), std::nullopt, QStringLiteral("audio"), QStringLiteral("mp3"), media);
      }
    }

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELMORA_CRASH_DATA"), data);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=ControllerCrash.DISABLED_Child"),
                 QStringLiteral("--gtest_also_run_disabled_tests")});
    ASSERT_TRUE(child.waitForStarted(30000));
    // Odd rounds kill at a random moment after the start, start-up included;
    // even rounds at a random moment once a download runs, so kills land
    // inside downloads even on a loaded machine.
    if (resume) {
      EXPECT_TRUE(wait_for_running_row(data + QStringLiteral("/queue.sqlite3"), std::chrono::seconds(60)))
          << "round " << round;
    }
    const int delay_ms = resume ? static_cast<int>(QRandomGenerator::global()->bounded(2500))
                                : 1000 + static_cast<int>(QRandomGenerator::global()->bounded(3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
    child.waitForFinished(30000);
    kill_orphans(media);

    std::vector<qint64> running_before;
    {
      SqliteConnection db(data + QStringLiteral("/queue.sqlite3"), {.read_only = true});
      EXPECT_EQ(db.integrity_check(), QStringLiteral("ok")) << "round " << round;
      for (const SqlRow& row : db.query(QStringLiteral("SELECT id FROM queue_items WHERE status = 'running'"))) {
        running_before.push_back(row.integer(QStringLiteral("id")));
      }
    }
    interrupted_seen += running_before.empty() ? 0 : 1;

    LocalDownloadController controller(RuntimePaths{data}, shim_options());
    const std::vector<QueueItem> items = controller.queue().list_items();
    ASSERT_EQ(items.size(), 3u) << "round " << round;
    QSet<QString> values;
    for (const QueueItem& item : items) values.insert(item.value);
    EXPECT_EQ(values.size(), 3) << "round " << round;
    for (const QueueItem& item : items) {
      const bool was_running = std::find(running_before.begin(), running_before.end(), item.id) != running_before.end();
      if (!was_running) {
        EXPECT_NE(item.status, queue_status::RUNNING);
        continue;
      }
      if (resume) {
        EXPECT_EQ(item.status, queue_status::RETRY_WAIT) << "round " << round;
        EXPECT_LE(item.available_at.value_or(1e18), SystemClock::instance().now()) << "round " << round;
      } else {
        EXPECT_EQ(item.status, queue_status::NEEDS_ATTENTION) << "round " << round;
      }
    }

    // One resumed round with an interrupted job finishes it for real.
    if (resume && !running_before.empty() && !completed_after_restart) {
      completed_after_restart = true;
      qputenv("VELMORA_SHIM_QUERY", "");
      controller.start();
      ASSERT_TRUE(controller.wait_until_idle(120));
      for (const QueueItem& item : controller.queue().list_items()) {
        EXPECT_EQ(item.status, queue_status::COMPLETED) << item.last_error.value_or(QString()).toStdString();
      }
      qputenv("VELMORA_SHIM_QUERY", "?rate=25000");
    }
  }
  EXPECT_GT(interrupted_seen, 0) << "no kill landed inside a download";
  EXPECT_TRUE(completed_after_restart) << "no resumed round had an interrupted job to finish";
}

}  // namespace
}  // namespace velmora
