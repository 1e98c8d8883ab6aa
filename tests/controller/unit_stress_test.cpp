// Several threads press every queue button at random while jobs start, finish,
// fail and get cancelled. Whatever the interleaving, the queue must end in a
// state a user can trust: nothing left running, no row with two jobs, every
// acknowledged removal honoured, every completed row's file in place.
//
// VELMORA_STRESS_SECONDS sets the duration (default 10), VELMORA_STRESS_SEED
// the seed (default: from the clock; printed so a failure can be replayed).

#include <gtest/gtest.h>

#include <QFileInfo>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "base/errors.h"
#include "controller_fixture.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::ControllerFixture;

int env_number(const char* name, int fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  return std::atoi(value);
}

// Counts the jobs running per source at every moment.
class JobCensus {
 public:
  void enter(const QString& source) {
    std::lock_guard guard(mutex_);
    if (++running_[source] > 1) doubled_.insert(source);
    ++jobs_;
  }
  void leave(const QString& source) {
    std::lock_guard guard(mutex_);
    --running_[source];
  }
  std::set<QString> doubled() {
    std::lock_guard guard(mutex_);
    return doubled_;
  }
  int jobs() {
    std::lock_guard guard(mutex_);
    return jobs_;
  }

 private:
  std::mutex mutex_;
  std::map<QString, int> running_;
  std::set<QString> doubled_;
  int jobs_ = 0;
};

TEST(Stress, RandomButtonsFromSeveralThreadsLeaveAConsistentQueue) {
  const int seconds = env_number("VELMORA_STRESS_SECONDS", 10);
  const unsigned seed = static_cast<unsigned>(
      env_number("VELMORA_STRESS_SEED", static_cast<int>(std::chrono::steady_clock::now().time_since_epoch().count())));
  std::cout << "stress seed " << seed << " for " << seconds << " s\n";
  SCOPED_TRACE(testing::Message() << "VELMORA_STRESS_SEED=" << seed);

  ControllerFixture f;
  f.write_settings(QStringLiteral(R"({"max_concurrent_downloads": 3})"));
  auto& c = f.make();
  JobCensus census;

  // Each source behaves the same way every time it runs: finishes quickly,
  // fails (and waits for a retry), or works until it is cancelled or done.
  const auto script_for = [&census](int kind, const QString& id) {
    return [&census, kind, id](const DownloadRequest& r, const ProgressObserver& progress,
                               const EventFlag* cancel) -> DownloadResult {
      census.enter(r.source);
      struct Leave {
        JobCensus& census;
        const QString& source;
        ~Leave() { census.leave(source); }
      } leave{census, r.source};
      ProgressUpdate update;
      update.status = QStringLiteral("downloading");
      update.downloaded_bytes = 10;
      progress(update);
      if (kind == 1) throw DownloadError(QStringLiteral("HTTP Error 503: Service Unavailable"), ErrorCategory::unknown);
      if (cancel->wait(kind == 0 ? 1ms : 25ms)) throw DownloadCancelled();
      return test::write_media(r, QStringLiteral("Clip ") + id, id);
    };
  };

  std::mutex book_mutex;
  std::set<QString> removed_sources;  // removals the controller has acknowledged
  std::atomic<int> next_source{0};
  std::atomic<int> operations{0};
  std::atomic<int> refusals{0};
  std::atomic<bool> stop{false};

  const auto press_buttons = [&](unsigned thread_seed) {
    std::mt19937 random(thread_seed);
    const auto pick_row = [&]() -> std::optional<QueueItem> {
      const std::vector<QueueItem> rows = c.queue().list_items();
      if (rows.empty()) return std::nullopt;
      return rows.at(std::uniform_int_distribution<std::size_t>(0, rows.size() - 1)(random));
    };
    while (!stop.load()) {
      const int button = std::uniform_int_distribution<int>(0, 99)(random);
      // A row picked a moment ago may be gone or busy by the time the button
      // acts on it: the controller then refuses, as the window would show.
      try {
        if (button < 30) {
          const int number = next_source.fetch_add(1);
          const QString id = QStringLiteral("%1").arg(number, 6, 10, QLatin1Char('0'));
          const QString source = QStringLiteral("https://reddit.com/r/clips/comments/") + id;
          f.engine.on(source, script_for(std::uniform_int_distribution<int>(0, 2)(random), id));
          c.add_request(window::DownloadRequest{source, QStringLiteral("audio"), QStringLiteral("MP3"), f.downloads});
        } else if (button < 50) {
          c.start();
        } else if (button < 58) {
          c.pause();
        } else if (button < 70) {
          if (const auto row = pick_row()) c.retry_selected({QString::number(row->id)});
        } else if (button < 82) {
          if (const auto row = pick_row()) c.cancel_queue_item(QString::number(row->id));
        } else if (button < 97) {
          if (const auto row = pick_row()) {
            c.remove_queue_item(QString::number(row->id));
            std::lock_guard guard(book_mutex);
            removed_sources.insert(row->value);
          }
        } else {
          c.clear_queue(true);
        }
      } catch (const NotFound&) {
        refusals.fetch_add(1);
      } catch (const UserError&) {
        refusals.fetch_add(1);
      }
      operations.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
    }
  };

  std::vector<std::thread> threads;
  for (unsigned i = 0; i < 4; ++i) threads.emplace_back(press_buttons, seed + i);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (std::thread& thread : threads) thread.join();

  c.pause();
  ASSERT_TRUE(c.wait_until_idle(60)) << "the run did not end after a pause";
  std::cout << "stress: " << operations.load() << " operations (" << refusals.load() << " refused), "
            << next_source.load() << " sources, " << census.jobs() << " jobs\n";
  EXPECT_GT(census.jobs(), 0) << "no job ever ran";

  EXPECT_TRUE(census.doubled().empty()) << "a source ran twice at once: " << census.doubled().begin()->toStdString();
  for (const QueueItem& item : c.queue().list_items()) {
    const std::string row = QStringLiteral("%1 %2 (%3)").arg(item.id).arg(item.value, item.status).toStdString();
    EXPECT_NE(item.status, queue_status::RUNNING) << row;
    EXPECT_FALSE(removed_sources.count(item.value)) << "removed, yet still queued: " << row;
    if (item.status == queue_status::COMPLETED) {
      ASSERT_TRUE(item.destination) << row;
      EXPECT_TRUE(QFileInfo(*item.destination).isFile()) << row << " -> " << item.destination->toStdString();
      EXPECT_TRUE(QFileInfo(*item.destination).absoluteFilePath().startsWith(f.downloads)) << row;
    }
  }
}

}  // namespace
}  // namespace velmora
