/*
 * Drives the power guard through fake native calls and compares the recorded requests with what
 * overlapping recordings and finalisations should produce. A test hands FakeNative's callbacks to
 * the lifecycle object, calls its begin and end methods, then reads the logged flags, window
 * handles and thread ids. Where a window thread matters, FakeWindowThread queues the posted tasks,
 * so nothing reaches the fake shutdown calls until the test pumps. The last tests swap the fakes
 * for the current platform's operations, a logind inhibitor without a bus, and a whole runtime
 * that is stepped tick by tick.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <barrier>
#include <deque>
#include <thread>

#include "app/logind_power.h"
#include "app/platform.h"
#include "live/live_runtime.h"
#include "live/windows_lifecycle.h"
#include "live_runtime_fixture.h"

namespace velmora {
namespace {

// ES_CONTINUOUS makes a request last until the next continuous one. Sent alone, as in OFF, it
// clears the system and display requirements that ON set.
constexpr std::uint32_t ON = ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED;
constexpr std::uint32_t OFF = ES_CONTINUOUS;
constexpr std::uintptr_t WINDOW = 0x1234;

// Native requests as a fake platform sees them, with the thread of each.
class FakeNative {
 public:
  // The callbacks capture this, so the fake must outlive whatever holds them. The tests declare it
  // before the lifecycle object, which is therefore destroyed first.
  PowerOperations operations() {
    PowerOperations ops;
    ops.execution_state = [this](std::uint32_t flags) {
      std::lock_guard guard(lock_);
      states.push_back(flags);
      return true;
    };
    ops.shutdown_block = [this](std::uintptr_t window, const QString& reason) {
      std::lock_guard guard(lock_);
      blocks.push_back(window);
      reasons.push_back(reason);
      block_threads.push_back(std::this_thread::get_id());
      return block_answer;
    };
    ops.shutdown_unblock = [this](std::uintptr_t window) {
      std::lock_guard guard(lock_);
      unblocks.push_back(window);
      block_threads.push_back(std::this_thread::get_id());
      return true;
    };
    return ops;
  }
  // Takes the lock because the callbacks may run on several threads. Tests that read the vectors
  // directly do so once their worker threads are joined.
  int count(std::uint32_t flags) const {
    std::lock_guard guard(lock_);
    return static_cast<int>(std::count(states.begin(), states.end(), flags));
  }

  mutable std::mutex lock_;
  std::vector<std::uint32_t> states;
  std::vector<std::uintptr_t> blocks;
  std::vector<std::uintptr_t> unblocks;
  QStringList reasons;
  std::vector<std::thread::id> block_threads;
  bool block_answer = true;
};

// Stands in for the window thread: tasks wait until the test pumps them.
class FakeWindowThread {
 public:
  WindowThreadDispatcher dispatcher() {
    return [this](std::function<void()> task) {
      std::lock_guard guard(lock_);
      tasks_.push_back(std::move(task));
    };
  }
  // Runs tasks in posting order on the calling thread and returns how many ran. The lock is
  // released before a task runs, so a task may post another without deadlock, and that one runs in
  // the same pump.
  int pump() {
    int ran = 0;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard guard(lock_);
        if (tasks_.empty()) return ran;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      ++ran;
    }
  }

 private:
  std::mutex lock_;
  std::deque<std::function<void()>> tasks_;
};

enum class Op { begin_rec, end_rec, begin_fin, end_fin };

TEST(WindowsLiveLifecycle, ExecutionStateFollowsTheCounts) {
  struct Case {
    const char* name;
    bool prevent_sleep;
    std::vector<Op> ops;
    std::vector<std::uint32_t> expected;
  };
  // A begin or end sends one request based on the counts after it. With two recordings the count
  // goes 1, 2, 1, 0, giving ON, ON, ON, OFF. An unmatched end still sends OFF, while with sleep
  // prevention off no request is sent at all.
  const Case cases[] = {
      {"two overlapping recordings", true, {Op::begin_rec, Op::begin_rec, Op::end_rec, Op::end_rec}, {ON, ON, ON, OFF}},
      {"end without begin", true, {Op::end_rec, Op::end_fin}, {OFF, OFF}},
      {"recording then finalisation",
       true,
       {Op::begin_rec, Op::begin_fin, Op::end_rec, Op::end_fin},
       {ON, ON, ON, OFF}},
      {"prevent sleep off", false, {Op::begin_rec, Op::begin_fin, Op::end_fin, Op::end_rec, Op::end_rec}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNative native;
    WindowsLiveLifecycle lifecycle(native.operations());
    lifecycle.configure(c.prevent_sleep, std::nullopt);
    for (Op op : c.ops) {
      switch (op) {
        case Op::begin_rec:
          lifecycle.begin_recording();
          break;
        case Op::end_rec:
          lifecycle.end_recording();
          break;
        case Op::begin_fin:
          lifecycle.begin_finalization();
          break;
        case Op::end_fin:
          lifecycle.end_finalization();
          break;
      }
    }
    EXPECT_EQ(native.states, c.expected);
    EXPECT_FALSE(lifecycle.active()) << "counts never go below 0";
    // Shows that unmatched ends left no debt: had a count dropped to -1, this begin would only
    // bring it back to 0 and active() would stay false.
    lifecycle.begin_recording();
    EXPECT_TRUE(lifecycle.active());
  }
}

TEST(WindowsLiveLifecycle, OverlappingWorkOnThreadsReleasesOnceAndBlocksOnTheWindowThread) {
  FakeNative native;
  FakeWindowThread window;
  WindowsLiveLifecycle lifecycle(native.operations());
  lifecycle.attach_window(WINDOW, window.dispatcher());
  // Two recordings and a finalisation on three threads, all begun before any
  // ends: the moment the counts overlap is held open by the barrier.
  std::barrier all_begun(3);
  auto recording = [&] {
    lifecycle.begin_recording();
    all_begun.arrive_and_wait();
    lifecycle.end_recording();
  };
  auto finalisation = [&] {
    lifecycle.begin_finalization();
    all_begun.arrive_and_wait();
    lifecycle.end_finalization();
  };
  std::thread a(recording), b(recording), c(finalisation);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(native.count(OFF), 1) << "released exactly once";
  // Holds for any thread order: three begins send ON, and so do the first two ends because work
  // remains. The third end finds nothing left and sends the single OFF.
  EXPECT_EQ(native.count(ON), 5);
  EXPECT_EQ(native.states.back(), OFF);
  EXPECT_TRUE(native.blocks.empty()) << "nothing native happens off the window thread";

  // The two tasks are the block and the unblock of the one finalisation; recordings post none.
  // First-in, first-out order matters here, as a swapped pair would leave the block in place.
  EXPECT_EQ(window.pump(), 2);
  EXPECT_EQ(native.blocks, std::vector<std::uintptr_t>{WINDOW});
  EXPECT_EQ(native.reasons, QStringList{SHUTDOWN_BLOCK_REASON});
  EXPECT_EQ(native.unblocks, std::vector<std::uintptr_t>{WINDOW});
  for (const auto& id : native.block_threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_FALSE(lifecycle.shutdown_block_active());
}

TEST(WindowsLiveLifecycle, OneBlockReasonForOverlappingFinalisations) {
  FakeNative native;
  WindowsLiveLifecycle lifecycle(native.operations());
  lifecycle.begin_finalization();
  EXPECT_FALSE(lifecycle.shutdown_block_active()) << "no window yet";
  lifecycle.end_finalization();
  EXPECT_TRUE(native.blocks.empty());
  EXPECT_EQ(native.states, (std::vector<std::uint32_t>{ON, OFF})) << "still kept awake";

  lifecycle.attach_window(0, {});
  lifecycle.begin_finalization();
  lifecycle.end_finalization();
  EXPECT_TRUE(native.blocks.empty()) << "a zero handle blocks nothing";

  // With an empty dispatcher the block is requested directly in the calling thread, so this test
  // needs no pump.
  lifecycle.attach_window(WINDOW, {});
  lifecycle.begin_finalization();
  lifecycle.begin_finalization();
  // Two finalisations share one block. The first end lowers the count from 2 to 1 and keeps it;
  // the second reaches 0 and removes it.
  EXPECT_TRUE(lifecycle.shutdown_block_active());
  lifecycle.configure(std::nullopt, false);
  lifecycle.end_finalization();
  EXPECT_TRUE(lifecycle.shutdown_block_active()) << "switching off removes no block already held";
  lifecycle.end_finalization();
  EXPECT_EQ(native.blocks.size(), 1u);
  EXPECT_EQ(native.unblocks.size(), 1u);
  lifecycle.begin_finalization();
  lifecycle.end_finalization();
  EXPECT_EQ(native.blocks.size(), 1u) << "off: no new block";
}

TEST(WindowsLiveLifecycle, ARefusedBlockIsForgotten) {
  FakeNative native;
  native.block_answer = false;
  FakeWindowThread window;
  WindowsLiveLifecycle lifecycle(native.operations());
  lifecycle.attach_window(WINDOW, window.dispatcher());
  lifecycle.begin_finalization();
  // The block counts as active as soon as it is posted, before the native answer is known. The
  // pump delivers the refusal, which clears that state, so the later end has nothing to unblock.
  EXPECT_TRUE(lifecycle.shutdown_block_active());
  window.pump();
  EXPECT_FALSE(lifecycle.shutdown_block_active());
  lifecycle.end_finalization();
  window.pump();
  EXPECT_TRUE(native.unblocks.empty());
}

TEST(WindowsLiveLifecycle, ConfigureOnlyStoresAndASwitchedOffRequestIsWithdrawnOnce) {
  FakeNative native;
  WindowsLiveLifecycle lifecycle(native.operations());
  lifecycle.configure(true, true);
  EXPECT_TRUE(native.states.empty()) << "configure makes no request";
  lifecycle.begin_recording();
  lifecycle.configure(false, std::nullopt);
  EXPECT_EQ(native.states, std::vector<std::uint32_t>{ON}) << "nor withdraws one itself";
  EXPECT_FALSE(lifecycle.prevent_sleep());
  // This end still sends OFF although prevention is now off, because the ON from the begin is
  // outstanding. The next begin and end add nothing, leaving two requests in total.
  lifecycle.end_recording();
  lifecycle.begin_recording();
  lifecycle.end_recording();
  EXPECT_EQ(native.states, (std::vector<std::uint32_t>{ON, OFF})) << "the earlier request ends with its work";
}

TEST(WindowsLiveLifecycle, EmptyOrThrowingOperationsNeverFail) {
  PowerOperations ops;
  // Only this operation is set, and it throws; the others stay empty functions. Both kinds must be
  // absorbed by the lifecycle, since recording may not fail over a power request.
  ops.execution_state = [](std::uint32_t) -> bool { throw std::runtime_error("no"); };
  WindowsLiveLifecycle lifecycle(ops);
  lifecycle.attach_window(WINDOW, {});
  EXPECT_NO_THROW({
    lifecycle.begin_recording();
    lifecycle.begin_finalization();
    lifecycle.end_finalization();
    lifecycle.end_recording();
  });
  EXPECT_FALSE(lifecycle.shutdown_block_active()) << "an empty block operation counts as refused";
}

TEST(WindowsLiveLifecycle, ThisPlatformAnswersWithoutFailing) {
  // No logind here (or no system bus at all): every request is refused quietly.
  WindowsLiveLifecycle lifecycle(platform_power_operations(Platform::current()));
  lifecycle.attach_window(WINDOW, {});
  EXPECT_NO_THROW({
    lifecycle.begin_recording();
    lifecycle.begin_finalization();
    lifecycle.end_finalization();
    lifecycle.end_recording();
  });
  EXPECT_FALSE(lifecycle.active());
}

TEST(LogindInhibitor, WithoutABusNothingIsHeldAndNothingFails) {
  // The socket path does not exist, so connecting fails on any machine, whether or not it runs a
  // system bus.
  LogindInhibitor inhibitor(QStringLiteral("unix:path=/nonexistent/velmora-test-bus"));
  EXPECT_FALSE(inhibitor.keep_awake(true, QStringLiteral("x")));
  EXPECT_FALSE(inhibitor.holds_sleep_lock());
  EXPECT_FALSE(inhibitor.delay_shutdown(true, QStringLiteral("x")));
  EXPECT_TRUE(inhibitor.keep_awake(false, QString())) << "releasing what is not held is fine";
}

// The runtime holds the guard as a finalisation while ffmpeg finishes a file.
class RuntimePowerTest : public ::testing::Test, public test::LiveRuntimeFixture {};

TEST_F(RuntimePowerTest, FinalisationIsBracketedInsideTheRecordingsWork) {
  follow(QStringLiteral("alpha"));
  prober.live(twitch_url(QStringLiteral("alpha")), QStringLiteral("b1"));
  launcher.ffmpeg_hangs = true;  // ffmpeg runs until told to end
  auto runtime = make_runtime();
  runtime->tick();
  ASSERT_EQ(launcher.recorders().size(), 1u);
  auto recorder = launcher.recorders().front();
  append(output_of(*recorder), "data");
  EXPECT_EQ(power.total(), 1);
  EXPECT_EQ(power.total_finalising(), 0);

  // The recorder has exited and the stream is offline, so the next tick starts ffmpeg. Because
  // ffmpeg hangs, the counts can be read midway: finalising rises to 1 while the total stays 1, so
  // there is no gap between the two holds.
  recorder->exit_code = 0;
  prober.offline(twitch_url(QStringLiteral("alpha")));
  clock.advance(1);
  runtime->tick();
  ASSERT_EQ(launcher.ffmpegs().size(), 1u);
  EXPECT_EQ(power.total_finalising(), 1);
  EXPECT_EQ(power.total(), 1);

  append(launcher.ffmpegs().front()->command.last(), "finished");  // ffmpeg's output file
  // Ending ffmpeg with code 0 changes no count by itself; the following tick notices the exit and
  // releases both the finalisation and the recording.
  test::ScriptedLauncher::end(*launcher.ffmpegs().front(), 0);
  clock.advance(1);
  runtime->tick();
  EXPECT_EQ(power.finalisations_begun, 1);
  EXPECT_EQ(power.total_finalising(), 0);
  EXPECT_EQ(power.total(), 0);
}

}  // namespace
}  // namespace velmora
