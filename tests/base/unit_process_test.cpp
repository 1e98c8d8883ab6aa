#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <algorithm>
#include <csignal>
#include <functional>
#include <future>
#include <iostream>
#include <thread>

#include "base/event_flag.h"
#include "base/process.h"
#include "support.h"

namespace velmora {
namespace {

using std::chrono::milliseconds;

// Alive and not a zombie: an orphan's zombie lingers until PID 1 reaps it,
// which a container's init may never do.
bool running(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const QString stat = test::read_text(QStringLiteral("/proc/%1/stat").arg(pid));
  const qsizetype close = stat.lastIndexOf(u')');
  return close < 0 || stat.mid(close + 2, 1) != QStringLiteral("Z");
}

ProcessSpec program(const QString& path, const QStringList& arguments = {}) {
  ProcessSpec spec;
  spec.program = path;
  spec.arguments = arguments;
  return spec;
}

ProcessSpec shell(const QString& script) {
  return program(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
}

QStringList read_all(ChildProcess& child) {
  QStringList lines;
  QString line;
  for (;;) {
    // Generous: on a loaded machine even a shell can take seconds to start.
    const ReadStatus status = child.read_line(line, milliseconds(30000));
    if (status == ReadStatus::ended) break;
    if (status == ReadStatus::line) lines << line;
    if (status == ReadStatus::timeout) ADD_FAILURE() << "no output within 30 s";
  }
  return lines;
}

TEST(ChildProcess, SplitsLinesAtEveryBreakAndReplacesBadUtf8) {
  auto child =
      SystemProcessRunner::instance().start(shell(QStringLiteral("printf 'a\\r\\nb\\rc\\nd\\377e\\n\\ntail'; exit 3")));
  EXPECT_EQ(read_all(*child), (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"),
                                           QStringLiteral("d\uFFFDe"), QString(), QStringLiteral("tail")}));
  EXPECT_EQ(child->wait(milliseconds(30000)), 3);
}

TEST(ChildProcess, ArgumentsAreNeverInterpretedByAShell) {
  const QString hostile = QStringLiteral("$(touch /tmp/velmora-should-not-exist); `id` | ; \"'");
  auto child = SystemProcessRunner::instance().start(program(QStringLiteral("/bin/echo"), {hostile}));
  EXPECT_EQ(read_all(*child), QStringList{hostile});
  EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/velmora-should-not-exist")));
}

TEST(ChildProcess, SeparateChannelsKeepStandardErrorApart) {
  ProcessSpec spec = shell(QStringLiteral("echo out; echo err >&2"));
  spec.merge_output = false;
  auto child = SystemProcessRunner::instance().start(spec);
  EXPECT_EQ(read_all(*child), QStringList{QStringLiteral("out")});
  EXPECT_EQ(child->error_output().trimmed(), QStringLiteral("err"));
}

TEST(ChildProcess, TerminateTreeEndsGrandchildrenThatIgnoreTheirParent) {
  // The grandchild ignores SIGTERM; only the group kill after the grace period stops it.
  test::TempDir dir;
  const QString pidfile = dir.file(QStringLiteral("grandchild.pid"));
  auto child = SystemProcessRunner::instance().start(
      shell(QStringLiteral("sh -c 'trap \"\" TERM; echo $$ > %1; while :; do sleep 0.1; done' & echo started; wait")
                .arg(pidfile)));
  QString line;
  ASSERT_EQ(child->read_line(line, milliseconds(30000)), ReadStatus::line);
  // "started" comes as soon as the grandchild is launched, not once it runs.
  ASSERT_TRUE(test::eventually([&] { return !test::read_text(pidfile).trimmed().isEmpty(); }))
      << "the grandchild wrote no pid";
  const pid_t grandchild = test::read_text(pidfile).trimmed().toInt();
  ASSERT_GT(grandchild, 0);

  QElapsedTimer timer;
  timer.start();
  std::thread other([&] { child->terminate_tree(milliseconds(300)); });  // any thread may stop it
  other.join();
  EXPECT_LT(timer.elapsed(), 2000);
  EXPECT_TRUE(child->wait(milliseconds(30000)).has_value());
  EXPECT_TRUE(test::eventually([&] { return !running(grandchild); })) << "grandchild still alive";
}

// Runs in a helper process that the next test kills: starts one child from the
// main thread and one from a worker thread that waits for it (as a download
// worker does), each with a grandchild of its own (as yt-dlp starts ffmpeg),
// records all four pids and waits to be killed. Every one of them ignores
// SIGTERM, so only a signal they cannot refuse ends them.
TEST(ChildLifetime, DISABLED_Helper) {
  const QString pidfile = qEnvironmentVariable("VELMORA_LIFETIME_PIDS");
  if (pidfile.isEmpty()) GTEST_SKIP();
  const QString stubborn_loop = QStringLiteral("trap '' TERM HUP INT; while :; do sleep 0.1; done");
  const ProcessSpec stubborn = shell(QStringLiteral("sh -c \"%1\" & echo $!; %1").arg(stubborn_loop));
  // "child grandchild"
  const auto pids_of = [](ChildProcess& child) {
    QString grandchild;
    child.read_line(grandchild, milliseconds(30000));
    return QStringLiteral("%1 %2").arg(child.pid()).arg(grandchild.trimmed());
  };
  auto from_main = SystemProcessRunner::instance().start(stubborn);
  std::promise<QString> worker_pids;
  std::thread worker([&] {
    auto child = SystemProcessRunner::instance().start(stubborn);
    worker_pids.set_value(pids_of(*child));
    child->wait(milliseconds(60000));
  });
  const QString second = worker_pids.get_future().get();
  test::write_text(pidfile, QStringLiteral("%1 %2\n").arg(pids_of(*from_main), second));
  worker.join();
}

TEST(ChildLifetime, ChildrenAndWhatTheyStartedEndWhenTheirParentIsKilled) {
  test::TempDir dir;
  const QString pidfile = dir.file(QStringLiteral("children.pid"));
  QProcess helper;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("VELMORA_LIFETIME_PIDS"), pidfile);
  helper.setProcessEnvironment(env);
  helper.setProcessChannelMode(QProcess::ForwardedChannels);
  helper.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=ChildLifetime.DISABLED_Helper"),
                                                         QStringLiteral("--gtest_also_run_disabled_tests")});
  ASSERT_TRUE(helper.waitForStarted(30000));
  QStringList pids;
  // The helper is this whole test program starting again: slow under load.
  test::eventually(
      [&] {
        pids = test::read_text(pidfile).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        return pids.size() >= 4;
      },
      60000);
  ASSERT_EQ(pids.size(), 4) << "the helper did not start its children";
  std::vector<pid_t> processes;
  for (const QString& pid : pids) processes.push_back(pid.toInt());
  for (pid_t process : processes) ASSERT_TRUE(running(process)) << process;

  // A crash: no handler, no destructor, nothing of ours runs any more.
  ::kill(static_cast<pid_t>(helper.processId()), SIGKILL);
  QElapsedTimer since_kill;
  since_kill.start();
  ASSERT_TRUE(helper.waitForFinished(30000));

  const auto any_running = [&] {
    return std::any_of(processes.begin(), processes.end(), [](pid_t process) { return running(process); });
  };
  test::eventually([&] { return !any_running(); });
  // Meant to end within 5 s (2 s for a polite end, then a kill); a loaded
  // machine may take longer, so the time is reported, not asserted.
  std::cout << "children and grandchildren ended " << since_kill.elapsed() << " ms after the kill\n";
  for (pid_t process : processes) {
    EXPECT_FALSE(running(process)) << "process " << process << " outlived its killed parent";
    if (running(process)) ::kill(process, SIGKILL);  // leave nothing behind for the next test
  }
}

TEST(ChildProcess, MissingProgramIsAStartError) {
  EXPECT_THROW(SystemProcessRunner::instance().start(program(QStringLiteral("/nonexistent/prog"))), ProcessStartError);
}

TEST(RunToCompletion, CancelAndTimeLimitStopTheProcessPromptly) {
  struct Case {
    bool cancel;
    milliseconds limit;
  };
  for (const Case c : {Case{true, milliseconds(60000)}, Case{false, milliseconds(300)}}) {
    test::TempDir dir;
    // Written after the first line: the cancel comes while the process runs
    // and talks, however long it took to start.
    const QString talking = dir.file(QStringLiteral("talking"));
    EventFlag cancel;
    std::thread setter([&] {
      if (!c.cancel) return;
      EXPECT_TRUE(test::eventually([&] { return QFileInfo::exists(talking); })) << "the process never started talking";
      cancel.set();
    });
    QElapsedTimer timer;
    timer.start();
    // Chatty output must not delay the cancel check.
    const ProcessOutcome outcome = run_to_completion(
        SystemProcessRunner::instance(),
        shell(QStringLiteral("echo tick; : > '%1'; while :; do echo tick; sleep 0.01; done").arg(talking)), c.limit,
        &cancel, milliseconds(50));
    setter.join();
    EXPECT_LT(timer.elapsed(), 4000);
    EXPECT_EQ(outcome.cancelled, c.cancel);
    EXPECT_EQ(outcome.timed_out, !c.cancel);
    EXPECT_FALSE(outcome.exit_code.has_value());
    EXPECT_FALSE(outcome.lines.isEmpty());
  }
}

TEST(RunToCompletion, CollectsOutputAndExitCode) {
  const ProcessOutcome outcome = run_to_completion(
      SystemProcessRunner::instance(), shell(QStringLiteral("echo one; echo two; exit 7")), milliseconds(10000));
  EXPECT_EQ(outcome.lines, (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
  EXPECT_EQ(outcome.exit_code, 7);
}

}  // namespace
}  // namespace velmora
