// Each test holds one thread at the moment where it races another and lets
// the other go first: the outcome must be the same as without the race.

#include <gtest/gtest.h>

#include <QDir>
#include <atomic>
#include <future>

#include "base/errors.h"
#include "base/sqlite.h"
#include "controller_fixture.h"

namespace velmora {
namespace {

using test::ControllerFixture;
using test::Gate;
using test::youtube;

using namespace std::chrono_literals;

std::optional<QString> status_or_none(LocalDownloadController& c, qint64 id) {
  try {
    return c.queue().get(id).status;
  } catch (const NotFound&) {
    return std::nullopt;
  }
}

TEST(Races, PauseRightAfterAClaimStopsThatJob) {
  ControllerFixture f;
  const QString a = youtube(QStringLiteral("RaceClaim01"));
  f.engine.on(a, [](const DownloadRequest& r, const ProgressObserver& p, const EventFlag* cancel) {
    return test::block_until_cancelled(r, p, cancel, QStringLiteral("RaceClaim01"));
  });
  Gate held;
  f.on_checkpoint = [&](RacePoint point, qint64) {
    if (point == RacePoint::claimed) held.arrive_and_wait();
  };
  auto& c = f.make();
  const qint64 id = f.add(a);
  c.start();
  // The scheduler has claimed the row and holds still before starting its job.
  ASSERT_TRUE(held.wait_arrived());
  c.pause();
  EXPECT_EQ(f.status_of(id), queue_status::PAUSED);
  held.release();
  // The job saw its cancel at once: the run ends without anyone cancelling again.
  ASSERT_TRUE(c.wait_until_idle(10));
  EXPECT_EQ(f.status_of(id), queue_status::PAUSED);
  EXPECT_TRUE(f.window.status_lines().contains(QStringLiteral("Warteschlange pausiert.")));
}

TEST(Races, ARemovalWhileTheJobStoresItsOutcomeIsHonouredAndNeverReachesALaterRow) {
  ControllerFixture f;
  const QString a = youtube(QStringLiteral("RaceRemove1"));
  const QString b = youtube(QStringLiteral("RaceRemove2"));
  f.engine.on(a, [](const DownloadRequest&, const ProgressObserver&, const EventFlag*) -> DownloadResult {
    throw DownloadError(QStringLiteral("HTTP Error 500: Internal Server Error"), ErrorCategory::unknown);
  });
  f.engine.on(b, [](const DownloadRequest& r, const ProgressObserver&, const EventFlag*) {
    return test::write_media(r, QStringLiteral("Second"), QStringLiteral("RaceRemove2"));
  });
  Gate held;
  std::atomic<bool> first{true};
  f.on_checkpoint = [&](RacePoint point, qint64) {
    if (point == RacePoint::outcome_ready && first.exchange(false)) held.arrive_and_wait();
  };
  auto& c = f.make();
  const qint64 id = f.add(a);
  c.start();
  // The job knows it failed and is about to store a retry.
  ASSERT_TRUE(held.wait_arrived());
  c.remove_queue_item(QString::number(id));
  held.release();
  ASSERT_TRUE(c.wait_until_idle(10));
  EXPECT_EQ(status_or_none(c, id), std::nullopt);
  EXPECT_TRUE(f.window.log_lines().contains(
      QStringLiteral("Fehlgeschlagen und aus der Warteschlange entfernt: %1 (HTTP Error 500: Internal Server Error)")
          .arg(a)));
  // A new row takes the freed id; nothing left of the old request touches it.
  const qint64 reused = f.add(b);
  EXPECT_EQ(reused, id);
  c.start();
  ASSERT_TRUE(c.wait_until_idle(10));
  EXPECT_EQ(f.status_of(reused), queue_status::COMPLETED);
}

// An operation reads a pending row; before it writes, the scheduler claims it.
struct PendingRowOperation {
  const char* name;
  std::function<void(LocalDownloadController&, qint64)> run;
  // The row after the operation and a pause, or nothing when deleted.
  std::optional<QString> expected;
};

class RacesWithAClaim : public ::testing::TestWithParam<PendingRowOperation> {};

TEST_P(RacesWithAClaim, AnOperationOnAPendingRowNeverActsBehindItsJob) {
  ControllerFixture f;
  const QString a = youtube(QStringLiteral("RaceOpRow01"));
  f.engine.on(a, [](const DownloadRequest& r, const ProgressObserver& p, const EventFlag* cancel) {
    return test::block_until_cancelled(r, p, cancel, QStringLiteral("RaceOpRow01"));
  });
  std::atomic<bool> first{true};
  LocalDownloadController* controller = nullptr;
  qint64 id = -1;
  f.on_checkpoint = [&](RacePoint point, qint64 at) {
    if (point != RacePoint::operation_read || at != id || !first.exchange(false)) return;
    // The operation has read "pending"; the queue starts and claims the row now.
    controller->start();
    ASSERT_TRUE(ControllerFixture::eventually([&] { return f.status_of(id) == queue_status::RUNNING; }));
  };
  auto& c = f.make();
  controller = &c;
  id = f.add(a);
  GetParam().run(c, id);
  c.pause();
  ASSERT_TRUE(c.wait_until_idle(10));
  EXPECT_EQ(status_or_none(c, id), GetParam().expected);
  // One job only: the operation never restarted or deleted the row under it.
  EXPECT_EQ(f.engine.calls().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Operations, RacesWithAClaim,
                         ::testing::Values(PendingRowOperation{"retry",
                                                               [](LocalDownloadController& c, qint64 id) {
                                                                 c.retry_selected({QString::number(id)});
                                                               },
                                                               queue_status::PAUSED},
                                           PendingRowOperation{"cancel",
                                                               [](LocalDownloadController& c, qint64 id) {
                                                                 EXPECT_TRUE(c.cancel_queue_item(QString::number(id)));
                                                               },
                                                               queue_status::PAUSED},
                                           PendingRowOperation{"remove",
                                                               [](LocalDownloadController& c, qint64 id) {
                                                                 c.remove_queue_item(QString::number(id));
                                                               },
                                                               std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Races, AStartWhileTheRunIsEndingIsHonouredBeforeTheCompletionAction) {
  ControllerFixture f;
  f.write_settings(QStringLiteral(R"({"on_download_complete": "close"})"));
  const QString a = youtube(QStringLiteral("RaceEnding1"));
  const QString b = youtube(QStringLiteral("RaceEnding2"));
  for (const QString& source : {a, b}) {
    f.engine.on(source, [source](const DownloadRequest& r, const ProgressObserver&, const EventFlag*) {
      return test::write_media(r, QStringLiteral("T"), source.right(11));
    });
  }
  Gate held;
  std::atomic<bool> first{true};
  f.on_checkpoint = [&](RacePoint point, qint64) {
    if (point == RacePoint::scheduler_ending && first.exchange(false)) held.arrive_and_wait();
  };
  auto& c = f.make();
  f.add(a);
  c.start();
  // The run found nothing more to claim and is about to end.
  ASSERT_TRUE(held.wait_arrived());
  const qint64 late = f.add(b);
  std::async(std::launch::async, [&] { c.start(); }).get();
  EXPECT_TRUE(f.window.status_lines().contains(QStringLiteral("Die Warteschlange läuft bereits.")));
  held.release();
  ASSERT_TRUE(c.wait_until_idle(10));
  EXPECT_EQ(f.status_of(late), queue_status::COMPLETED);
  std::lock_guard guard(f.window.mutex);
  EXPECT_EQ(f.window.completion_actions, QStringList{QStringLiteral("close")});
}

TEST(Races, AJobThatCouldNotStoreItsOutcomeIsRetriedWhenReaped) {
  ControllerFixture f;
  const QString a = youtube(QStringLiteral("RaceStore01"));
  f.engine.on(a, [](const DownloadRequest& r, const ProgressObserver&, const EventFlag*) {
    return test::write_media(r, QStringLiteral("Stored"), QStringLiteral("RaceStore01"));
  });
  std::atomic<int> failures{0};
  f.on_checkpoint = [&](RacePoint point, qint64) {
    // The first job's writes (its outcome, then its failure) hit a full disk.
    if (point == RacePoint::outcome_ready && failures.fetch_add(1) < 2) {
      throw SqliteError(QStringLiteral("database or disk is full"), 13);
    }
  };
  auto& c = f.make();
  const qint64 id = f.add(a);
  c.start();
  ASSERT_TRUE(c.wait_until_idle(10));
  EXPECT_TRUE(f.window.log_lines().contains(
      QStringLiteral("Ergebnis des Downloads wurde nicht gespeichert; neuer Versuch folgt: %1").arg(a)));
  // The second attempt finds its file already in place and completes.
  const QueueItem item = c.queue().get(id);
  EXPECT_EQ(item.status, queue_status::COMPLETED);
  EXPECT_EQ(item.attempt_count, 2);
}

TEST(Races, StartRightAfterPauseNeverWaitsForTheStoppingJob) {
  ControllerFixture f;
  const QString a = youtube(QStringLiteral("RaceRestart"));
  Gate stopping;
  std::atomic<int> calls{0};
  f.engine.on(a, [&](const DownloadRequest& r, const ProgressObserver& p, const EventFlag* cancel) {
    if (calls.fetch_add(1) == 0) {
      try {
        return test::block_until_cancelled(r, p, cancel, QStringLiteral("RaceRestart"));
      } catch (const DownloadCancelled&) {
        // The process tree takes its time to stop.
        stopping.arrive_and_wait();
        throw;
      }
    }
    return test::write_media(r, QStringLiteral("Resumed"), QStringLiteral("RaceRestart"));
  });
  auto& c = f.make();
  const qint64 id = f.add(a);
  c.start();
  ASSERT_TRUE(ControllerFixture::eventually([&] { return f.status_of(id) == queue_status::RUNNING; }));
  c.pause();
  ASSERT_TRUE(stopping.wait_arrived());
  // The old job still stops; start answers at once and takes the run back.
  // (Were it to wait for the held job, it would never answer before the release.)
  auto started = std::async(std::launch::async, [&] { c.start(); });
  ASSERT_EQ(started.wait_for(30s), std::future_status::ready);
  stopping.release();
  ASSERT_TRUE(ControllerFixture::eventually([&] { return f.status_of(id) == queue_status::COMPLETED; }));
  ASSERT_TRUE(c.wait_until_idle(10));
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace velmora
