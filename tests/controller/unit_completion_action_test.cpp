/*
 * Drives the controller's queue with scripted engine answers and checks which completion actions
 * reach the window for the on_download_complete setting. Each test adds rows, starts the queue,
 * waits for the run to end and compares the whole recorded list, so a surplus action fails as
 * surely as a missing one. The parameterised cases look at a single run, the last test at two runs
 * on one queue.
 */
#include <gtest/gtest.h>

#include "base/errors.h"
#include "controller_fixture.h"

namespace velmora::test {
namespace {

QString youtube(const QString& id) {
  return QStringLiteral("https://youtube.com/watch?v=") + id;
}

// Refused by the engine: set aside at once, without retries.
DownloadResult unavailable(const DownloadRequest&, const ProgressObserver&, const EventFlag*) {
  throw InvalidArgument(QStringLiteral("source must be a supported media URL"));
}

struct CompletionCase {
  const char* name;
  QStringList completing;  // ids whose download succeeds
  QStringList failing;     // ids set aside at once
  QStringList expected;    // completion actions the window receives
};

class CompletionAction : public ::testing::TestWithParam<CompletionCase> {};

// Closing the program or powering the machine off must follow only a run
// that actually finished something.
TEST_P(CompletionAction, FollowsOnlyARunThatCompletedADownload) {
  const CompletionCase& k = GetParam();
  ControllerFixture f;
  f.write_settings(QStringLiteral(R"({"on_download_complete": "shutdown"})"));
  auto& c = f.make();
  for (const QString& id : k.completing) {
    f.engine.on(youtube(id), [id](const DownloadRequest& r, const ProgressObserver&, const EventFlag*) {
      return write_media(r, QStringLiteral("Done"), id);
    });
    f.add(youtube(id));
  }
  // Failing rows are queued after the completing ones, so the mixed case shows that a failure
  // beside a success does not suppress the action.
  for (const QString& id : k.failing) {
    f.engine.on(youtube(id), unavailable);
    f.add(youtube(id));
  }
  c.start();
  ASSERT_TRUE(ControllerFixture::eventually([&] { return !c.is_running(); }))
      << f.window.status_lines().join(QStringLiteral(" | ")).toStdString();
  ASSERT_TRUE(c.wait_until_idle(10));
  // Expected in every case, even for the empty queue: the run reports its end whether or not an
  // action follows.
  EXPECT_TRUE(f.window.status_lines().contains(QStringLiteral("Warteschlange abgeschlossen.")));
  // The list is read directly from the window, so its mutex is held during the comparison.
  std::lock_guard guard(f.window.mutex);
  EXPECT_EQ(f.window.completion_actions, k.expected);
}

// Only the mixed case expects an entry: one finished download gives one "shutdown", while no rows
// or two failures give an empty list.
INSTANTIATE_TEST_SUITE_P(
    Runs, CompletionAction,
    ::testing::Values(CompletionCase{"empty_queue", {}, {}, {}},
                      CompletionCase{
                          "every_job_failed", {}, {QStringLiteral("FailOnly001"), QStringLiteral("FailOnly002")}, {}},
                      CompletionCase{"one_completed_one_failed",
                                     {QStringLiteral("DoneOnce001")},
                                     {QStringLiteral("FailAfter01")},
                                     {QStringLiteral("shutdown")}}),
    [](const auto& info) { return std::string(info.param.name); });

// A second run on a queue whose rows were completed before counts afresh.
TEST(CompletionAction, ARunAfterACompletedOneCountsOnlyItsOwnDownloads) {
  ControllerFixture f;
  f.write_settings(QStringLiteral(R"({"on_download_complete": "close"})"));
  auto& c = f.make();
  f.engine.on(youtube(QStringLiteral("FirstRun001")),
              [](const DownloadRequest& r, const ProgressObserver&, const EventFlag*) {
                return write_media(r, QStringLiteral("First"), QStringLiteral("FirstRun001"));
              });
  f.add(youtube(QStringLiteral("FirstRun001")));
  c.start();
  ASSERT_TRUE(ControllerFixture::eventually([&] { return !c.is_running(); }));
  ASSERT_TRUE(c.wait_until_idle(10));
  // The second run gets only a row that fails, so any action it triggered could come only from
  // counting the first run's completed row.
  f.engine.on(youtube(QStringLiteral("SecondRun01")), unavailable);
  f.add(youtube(QStringLiteral("SecondRun01")));
  c.start();
  ASSERT_TRUE(ControllerFixture::eventually([&] { return !c.is_running(); }));
  ASSERT_TRUE(c.wait_until_idle(10));
  std::lock_guard guard(f.window.mutex);
  // The single "close" belongs to the first run; counting all completed rows in the queue would
  // have produced a second one.
  EXPECT_EQ(f.window.completion_actions, QStringList{QStringLiteral("close")});
}

}  // namespace
}  // namespace velmora::test
