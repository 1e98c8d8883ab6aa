#include "base/process.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <atomic>

#include "base/event_flag.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#ifdef __linux__
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <ctime>
#endif
#endif

namespace velmora {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

#ifndef _WIN32
// Whether any live member of the process group remains. Zombies do not count:
// an orphaned grandchild's zombie waits for PID 1 to reap it, which a
// container's init may never do, and it holds no resources worth waiting for.
bool group_alive(qint64 pgid) {
  if (::kill(-static_cast<pid_t>(pgid), 0) != 0 && errno != EPERM) return false;
#ifdef __linux__
  QDir proc(QStringLiteral("/proc"));
  const QStringList entries = proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& entry : entries) {
    bool numeric = false;
    entry.toLongLong(&numeric);
    if (!numeric) continue;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0) continue;
    // After the command: state, parent pid, process group.
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    if (fields.size() < 3) continue;
    if (fields[2].toLongLong() == pgid && fields[0] != "Z" && fields[0] != "X") return true;
  }
  return false;
#else
  return true;
#endif
}
#endif

#ifdef _WIN32
// One job holds every child we start. Nothing closes its handle but our own
// exit, and the kill-on-close limit then ends every process still in it, so a
// crash cannot leave an engine behind. Processes a member starts join the job
// too; start_detached() starts its programs outside it on purpose.
HANDLE children_job() {
  static const HANDLE job = [] {
    HANDLE handle = ::CreateJobObjectW(nullptr, nullptr);  // not inheritable
    if (!handle) return HANDLE(nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(handle, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      ::CloseHandle(handle);
      return HANDLE(nullptr);
    }
    return handle;
  }();
  return job;
}

// Best effort: without a job the child still runs, only without the guarantee.
// A grandchild started in the instant before this call escapes the job; the
// programs we run spend far longer than that starting up.
void bind_to_our_lifetime(qint64 pid) {
  const HANDLE job = children_job();
  if (!job || pid <= 0) return;
  const HANDLE process = ::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!process) return;
  ::AssignProcessToJobObject(job, process);
  ::CloseHandle(process);
}
#endif

#ifdef __linux__
long sys(long number, long a = 0, long b = 0, long c = 0) {
  return ::syscall(number, a, b, c);
}

void pause_ms(long ms) {
  const timespec step{ms / 1000, (ms % 1000) * 1000000};
  sys(SYS_nanosleep, reinterpret_cast<long>(&step), 0);
}

// Ends what is left of a recorder's process group: a polite signal first, so
// a muxer can close its file, then one nobody can refuse.
[[noreturn]] void end_group(pid_t group) {
  sys(SYS_kill, -group, SIGTERM);
  for (int i = 0; i < 40; ++i) {  // 2 s
    pause_ms(50);
    if (sys(SYS_kill, -group, 0) != 0) sys(SYS_exit_group, 0);
  }
  sys(SYS_kill, -group, SIGKILL);
  sys(SYS_exit_group, 0);
  __builtin_unreachable();
}

// The parent-death signal reaches only a direct child, and the programs we
// run start their own (yt-dlp its ffmpeg, Streamlink its muxer): a crash of
// ours would leave those writing with nobody to stop them. So beside each
// program a small guard waits, in its own group so that it never counts as a
// member of the program's, until either we or the program are gone, and then
// ends the program's group. It is cloned from the child before exec, which Qt
// starts with vfork semantics, so it runs on raw system calls only: no
// allocation, no lock and no sanitizer hook that another thread may hold.
[[noreturn]] void guard_group(pid_t app, pid_t program) {
  sys(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>("velmora-guard"));
  sys(SYS_setpgid, 0, 0);
  // Nothing of ours stays open here: above all not the pipe on which Qt
  // learns that exec succeeded, which it reads to its end.
#ifdef SYS_close_range
  const bool closed = sys(SYS_close_range, 0, ~0U, 0) == 0;
#else
  const bool closed = false;
#endif
  if (!closed) {
    for (int fd = 0; fd < 65536; ++fd) sys(SYS_close, fd);
  }
#ifdef SYS_pidfd_open
  const long app_handle = sys(SYS_pidfd_open, app, 0);
#else
  const long app_handle = -1;
#endif
  for (;;) {
    bool app_gone = false;
    if (app_handle >= 0) {
      pollfd ended{static_cast<int>(app_handle), POLLIN, 0};
      app_gone = sys(SYS_poll, reinterpret_cast<long>(&ended), 1, 250) > 0;
    } else {
      pause_ms(250);
      app_gone = sys(SYS_kill, app, 0) != 0;
    }
    if (app_gone || sys(SYS_getppid) != program) end_group(program);
  }
}
#endif

class QtChildProcess final : public ChildProcess {
 public:
  explicit QtChildProcess(const ProcessSpec& spec) : merged_(spec.merge_output) {
    process_.setProgram(spec.program);
    process_.setArguments(spec.arguments);
    if (!spec.working_directory.isEmpty()) process_.setWorkingDirectory(spec.working_directory);
    if (!spec.environment.isEmpty() || !spec.environment_removals.isEmpty()) {
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      for (const QString& name : spec.environment_removals) env.remove(name);
      for (const QString& entry : spec.environment) {
        const qsizetype eq = entry.indexOf(u'=');
        if (eq > 0) env.insert(entry.left(eq), entry.mid(eq + 1));
      }
      process_.setProcessEnvironment(env);
    }
    process_.setProcessChannelMode(spec.merge_output ? QProcess::MergedChannels : QProcess::SeparateChannels);
    process_.setInputChannelMode(QProcess::ManagedInputChannel);
#ifndef _WIN32
    const bool lower = spec.lower_priority;
    const pid_t parent = ::getpid();
    // Runs in the child between fork and exec: only async-signal-safe calls.
    process_.setChildProcessModifier([lower, parent] {
      // Own session, so the whole tree can be signalled as one group. That
      // also keeps a kill of our own group from reaching it, so without the
      // death signal and the guard below a crash of ours would leave the
      // engine writing its .part file beside the one the next start resumes.
      ::setsid();
#ifdef __linux__
      // SIGKILL, not SIGTERM: once we are gone nobody is left to escalate, so
      // the signal must be one a busy, hung or handler-installing child cannot
      // delay or ignore. Its partial files are what a resumed download picks up
      // anyway. The signal fires when the forking *thread* ends; see
      // ProcessRunner::start.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // We may have died between fork and prctl; the signal is then never sent.
      if (::getppid() != parent) ::_exit(127);
      const pid_t program = ::getpid();
      if (sys(SYS_clone, SIGCHLD, 0, 0) == 0) guard_group(parent, program);
#else
      (void)parent;
#endif
      if (lower) {
        [[maybe_unused]] int ignored = ::nice(10);
      }
    });
#else
    if (spec.lower_priority) {
      process_.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* args) {
        args->flags |= BELOW_NORMAL_PRIORITY_CLASS | CREATE_NO_WINDOW;
      });
    } else {
      process_.setCreateProcessArgumentsModifier(
          [](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
    }
#endif
    process_.start();
    if (!process_.waitForStarted(30000)) {
      throw ProcessStartError(
          QStringLiteral("%1 konnte nicht gestartet werden: %2").arg(spec.program, process_.errorString()));
    }
    process_.closeWriteChannel();
    pid_ = process_.processId();
#ifdef _WIN32
    bind_to_our_lifetime(pid_);
#endif
  }

  ~QtChildProcess() override {
    if (process_.state() != QProcess::NotRunning) {
      terminate_tree(milliseconds(1000));
      process_.waitForFinished(2000);
    }
  }

  qint64 pid() const override {
    return pid_;
  }

  ReadStatus read_line(QString& line, milliseconds timeout) override {
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
      pull();
      if (take_line(line)) return ReadStatus::line;
      if (process_.state() == QProcess::NotRunning) {
        pull();
        if (take_line(line)) return ReadStatus::line;
        if (!pending_.isEmpty()) {
          line = QString::fromUtf8(pending_);
          pending_.clear();
          return ReadStatus::line;
        }
        return ReadStatus::ended;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return ReadStatus::timeout;
      // Wakes on new output or on exit, whichever comes first.
      const int step = static_cast<int>(std::min<long long>(left.count(), 50));
      if (!process_.waitForReadyRead(step)) process_.waitForFinished(0);
    }
  }

  QString error_output() override {
    if (!merged_) errors_ += process_.readAllStandardError();
    return QString::fromUtf8(errors_);
  }

  std::optional<int> poll() override {
    if (process_.state() != QProcess::NotRunning) process_.waitForFinished(0);
    return exit_code();
  }

  std::optional<int> wait(milliseconds timeout) override {
    const auto deadline = SteadyClock::now() + timeout;
    while (process_.state() != QProcess::NotRunning) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) break;
      // Keep draining output so a chatty child never blocks on a full pipe.
      process_.waitForFinished(static_cast<int>(std::min<long long>(left.count(), 100)));
      pull();
    }
    return exit_code();
  }

  void terminate_tree(milliseconds grace) override {
    const qint64 pid = pid_;
    if (pid <= 0) return;
    std::lock_guard guard(terminate_mutex_);
#ifdef _WIN32
    QProcess::execute(QStringLiteral("taskkill"),
                      {QStringLiteral("/PID"), QString::number(pid), QStringLiteral("/T"), QStringLiteral("/F")});
#else
    if (!group_alive(pid)) return;
    ::kill(-static_cast<pid_t>(pid), SIGTERM);
    const auto deadline = SteadyClock::now() + grace;
    while (group_alive(pid) && SteadyClock::now() < deadline) QThread::msleep(20);
    if (group_alive(pid)) ::kill(-static_cast<pid_t>(pid), SIGKILL);
#endif
  }

 private:
  std::optional<int> exit_code() const {
    if (process_.state() != QProcess::NotRunning) return std::nullopt;
    if (process_.exitStatus() == QProcess::CrashExit) return -1;
    return process_.exitCode();
  }

  void pull() {
    pending_ += process_.readAllStandardOutput();
    if (!merged_) errors_ += process_.readAllStandardError();
  }

  // Splits one line off the pending bytes at LF, CRLF or a lone CR.
  bool take_line(QString& line) {
    for (qsizetype i = 0; i < pending_.size(); ++i) {
      const char c = pending_.at(i);
      if (c != '\n' && c != '\r') continue;
      if (c == '\r' && i + 1 == pending_.size() && process_.state() != QProcess::NotRunning) {
        return false;  // a CRLF may still be arriving
      }
      line = QString::fromUtf8(pending_.constData(), i);
      qsizetype skip = 1;
      if (c == '\r' && i + 1 < pending_.size() && pending_.at(i + 1) == '\n') skip = 2;
      pending_.remove(0, i + skip);
      return true;
    }
    return false;
  }

  QProcess process_;
  bool merged_;
  qint64 pid_ = 0;
  QByteArray pending_;
  QByteArray errors_;
  std::mutex terminate_mutex_;
};

}  // namespace

std::unique_ptr<ChildProcess> SystemProcessRunner::start(const ProcessSpec& spec) {
  return std::make_unique<QtChildProcess>(spec);
}

SystemProcessRunner& SystemProcessRunner::instance() {
  static SystemProcessRunner runner;
  return runner;
}

ProcessOutcome run_to_completion(ProcessRunner& runner, const ProcessSpec& spec, milliseconds limit,
                                 const EventFlag* cancel, milliseconds poll_step) {
  ProcessOutcome outcome;
  auto child = runner.start(spec);
  const auto deadline = SteadyClock::now() + limit;
  for (;;) {
    QString line;
    const ReadStatus status = child->read_line(line, poll_step);
    if (status == ReadStatus::line) outcome.lines.push_back(line);
    if (status == ReadStatus::ended) break;
    if (cancel && cancel->is_set()) {
      outcome.cancelled = true;
      child->terminate_tree();
      child->wait(milliseconds(2000));
      return outcome;
    }
    if (SteadyClock::now() >= deadline) {
      outcome.timed_out = true;
      child->terminate_tree();
      child->wait(milliseconds(2000));
      return outcome;
    }
  }
  outcome.exit_code = child->wait(milliseconds(5000));
  outcome.error_output = child->error_output();
  return outcome;
}

QString find_on_search_path(const QString& name) {
  return QStandardPaths::findExecutable(name);
}

}  // namespace velmora
