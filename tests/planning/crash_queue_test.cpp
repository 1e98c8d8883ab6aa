// Several processes with several threads each drain one queue file, once to
// the end and once with one process killed (SIGKILL) in the middle. The test
// binary re-runs itself as the worker processes (the disabled test below,
// switched on by environment variables).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/sqlite.h"
#include "planning/queue.h"
#include "support.h"

namespace velmora {
namespace {

constexpr int PROCESSES = 4;
constexpr int THREADS = 4;

int row_count() {
  bool ok = false;
  const int n = qEnvironmentVariableIntValue("VELMORA_QUEUE_CRASH_ROWS", &ok);
  return ok && n > 0 ? n : 10'000;
}

// Worker: claims until nothing is left and appends each claimed id to its own
// file as soon as the claim has committed. A holding worker never finishes
// its rows, like a process that dies while its downloads run.
TEST(QueueCrashWorker, DISABLED_Drain) {
  const QString db_path = qEnvironmentVariable("VELMORA_QUEUE_WORKER_DB");
  const QString out_path = qEnvironmentVariable("VELMORA_QUEUE_WORKER_OUT");
  const bool hold = qEnvironmentVariableIsSet("VELMORA_QUEUE_WORKER_HOLD");
  ASSERT_FALSE(db_path.isEmpty());
  const int fd = ::open(out_path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);

  DownloadQueue queue(db_path);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        std::optional<QueueItem> item;
        try {
          item = queue.claim_next();
        } catch (const SqliteError& error) {
          // A busy lock means nothing was claimed; anything else is a failure.
          if ((error.code() & 0xff) == 5) continue;
          std::fprintf(stderr, "claim failed: %s (%d)\n", qPrintable(error.message()), error.code());
          ++failures;
          return;
        }
        if (!item) return;
        const QByteArray line = QByteArray::number(item->id) + '\n';
        if (::write(fd, line.constData(), static_cast<size_t>(line.size())) != line.size()) ++failures;
        if (hold) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;
        }
        for (;;) {
          try {
            queue.mark(item->id, queue_status::COMPLETED);
            break;
          } catch (const SqliteError& error) {
            if ((error.code() & 0xff) != 5) {
              ++failures;
              return;
            }
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ::close(fd);
  EXPECT_EQ(failures.load(), 0);
}

std::vector<qint64> read_ids(const QString& path) {
  std::vector<qint64> ids;
  for (const QString& line : test::read_text(path).split(u'\n', Qt::SkipEmptyParts)) ids.push_back(line.toLongLong());
  return ids;
}

class QueueCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = dir_.file("queue.sqlite3");
    DownloadQueue queue(db_path_);
    std::vector<QueueEntryInput> entries;
    for (int i = 0; i < row_count(); ++i) entries.emplace_back(QStringLiteral("https://example.com/item/%1").arg(i));
    ASSERT_EQ(queue.enqueue_many(entries).inserted, row_count());
  }

  std::unique_ptr<QProcess> start_worker(int index, bool hold) {
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VELMORA_QUEUE_WORKER_DB", db_path_);
    env.insert("VELMORA_QUEUE_WORKER_OUT", out_path(index));
    if (hold) env.insert("VELMORA_QUEUE_WORKER_HOLD", "1");
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->start(QCoreApplication::applicationFilePath(),
                   {"--gtest_also_run_disabled_tests", "--gtest_filter=QueueCrashWorker.DISABLED_Drain"});
    EXPECT_TRUE(process->waitForStarted(10'000));
    return process;
  }

  QString out_path(int index) const { return dir_.file(QStringLiteral("claims-%1.txt").arg(index)); }

  // id -> (status, attempts) straight from the file.
  std::map<qint64, std::pair<QString, qint64>> rows() {
    SqliteConnection db(db_path_);
    std::map<qint64, std::pair<QString, qint64>> out;
    for (const SqlRow& row : db.query("SELECT id, status, attempt_count FROM queue_items")) {
      out[row.integer("id")] = {row.text("status"), row.integer("attempt_count")};
    }
    return out;
  }

  test::TempDir dir_;
  QString db_path_;
};

TEST_F(QueueCrashTest, ProcessesAndThreadsClaimEveryRowExactlyOnce) {
  std::vector<std::unique_ptr<QProcess>> workers;
  for (int i = 0; i < PROCESSES; ++i) workers.push_back(start_worker(i, false));
  for (auto& worker : workers) {
    ASSERT_TRUE(worker->waitForFinished(240'000));
    EXPECT_EQ(worker->exitCode(), 0) << worker->readAll().toStdString();
  }

  std::multiset<qint64> claimed;
  for (int i = 0; i < PROCESSES; ++i) {
    for (qint64 id : read_ids(out_path(i))) claimed.insert(id);
  }
  const auto all = rows();
  ASSERT_EQ(static_cast<int>(all.size()), row_count());
  EXPECT_EQ(claimed.size(), all.size());
  for (const auto& [id, state] : all) {
    EXPECT_EQ(claimed.count(id), 1u) << "row " << id;
    EXPECT_EQ(state.first, queue_status::COMPLETED) << "row " << id;
    EXPECT_EQ(state.second, 1) << "row " << id;
  }
  SqliteConnection db(db_path_);
  EXPECT_EQ(db.integrity_check(), "ok");
}

TEST_F(QueueCrashTest, KilledProcessLosesNothingAndItsRowsAreRecovered) {
  // The victim starts alone: its threads pause between claims, and against
  // workers that claim without pause they would lose nearly every race for the
  // write lock and might hold nothing worth checking by the time of the kill.
  auto victim = start_worker(0, true);
  QElapsedTimer timer;
  timer.start();
  while (read_ids(out_path(0)).size() < 100 && timer.elapsed() < 120'000) QThread::msleep(10);

  // Kill once the others claim too, so it lands in the middle of a shared run.
  std::vector<std::unique_ptr<QProcess>> workers;
  for (int i = 1; i < PROCESSES; ++i) workers.push_back(start_worker(i, false));
  const auto others_claimed = [&] {
    for (int i = 1; i < PROCESSES; ++i) {
      if (!read_ids(out_path(i)).empty()) return true;
    }
    return false;
  };
  timer.restart();
  while (!others_claimed() && timer.elapsed() < 120'000) QThread::msleep(5);
  victim->kill();  // SIGKILL
  ASSERT_TRUE(victim->waitForFinished(10'000));
  EXPECT_EQ(victim->exitStatus(), QProcess::CrashExit) << victim->readAll().toStdString();
  const bool others_still_running =
      std::any_of(workers.begin(), workers.end(), [](const auto& w) { return w->state() != QProcess::NotRunning; });
  EXPECT_TRUE(others_still_running) << "the kill did not land in the middle of the run";

  for (auto& worker : workers) {
    ASSERT_TRUE(worker->waitForFinished(240'000));
    EXPECT_EQ(worker->exitCode(), 0) << worker->readAll().toStdString();
  }

  const std::vector<qint64> held = read_ids(out_path(0));
  ASSERT_GE(held.size(), 100u);
  std::multiset<qint64> finished;
  for (int i = 1; i < PROCESSES; ++i) {
    for (qint64 id : read_ids(out_path(i))) finished.insert(id);
  }

  const auto all = rows();
  ASSERT_EQ(static_cast<int>(all.size()), row_count());  // no row lost
  std::set<qint64> running;
  for (const auto& [id, state] : all) {
    EXPECT_EQ(state.second, 1) << "row " << id << " was claimed more than once";
    if (state.first == queue_status::RUNNING) {
      running.insert(id);
    } else {
      EXPECT_EQ(state.first, queue_status::COMPLETED) << "row " << id;
      EXPECT_EQ(finished.count(id), 1u) << "row " << id;
    }
  }
  for (qint64 id : held) EXPECT_TRUE(running.count(id)) << "held row " << id << " is not running";
  // At most one claim per victim thread may have committed without reaching its file.
  EXPECT_LE(running.size(), held.size() + THREADS);
  EXPECT_EQ(running.size() + finished.size(), all.size());

  {
    SqliteConnection db(db_path_);
    EXPECT_EQ(db.integrity_check(), "ok");
  }
  DownloadQueue queue(db_path_);
  EXPECT_EQ(queue.recover_running(), static_cast<int>(running.size()));
  for (const QueueItem& item : queue.list_items(QStringList{queue_status::RETRY_WAIT})) {
    EXPECT_TRUE(running.count(item.id));
    EXPECT_EQ(item.last_error, DownloadQueue::INTERRUPTED_ERROR);
  }
  EXPECT_EQ(queue.list_items(QStringList{queue_status::RETRY_WAIT}).size(), running.size());
  EXPECT_TRUE(queue.list_items(QStringList{queue_status::RUNNING}).empty());
}

}  // namespace
}  // namespace velmora
