#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/errors.h"

namespace velmora {

class EventFlag;

// What to start. Programs always get an argument list, never a shell line.
struct ProcessSpec {
  QString program;
  QStringList arguments;
  QString working_directory;         // empty: the current one
  QStringList environment;           // "KEY=VALUE" entries set on top of ours
  QStringList environment_removals;  // names removed from the inherited environment
  bool merge_output = true;          // standard error joins standard output
  bool lower_priority = false;       // run below normal priority
};

class ProcessStartError : public Error {
 public:
  using Error::Error;
};

enum class ReadStatus { line, timeout, ended };

// One running child process with its whole process tree.
// Reading, polling and waiting belong to the thread that started it;
// terminate_tree may be called from any thread.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;

  // The leader of the process tree: signalling -pid() reaches all of it.
  virtual qint64 pid() const = 0;
  // The next output line without its line break (CR, LF or CRLF), decoded as
  // UTF-8 with replacement characters. `ended` once the process has exited and
  // every line was read.
  virtual ReadStatus read_line(QString& line, std::chrono::milliseconds timeout) = 0;
  // Everything the process wrote to standard error so far (separate output only).
  virtual QString error_output() = 0;
  // The exit code once the process has ended; a crash counts as -1.
  virtual std::optional<int> poll() = 0;
  virtual std::optional<int> wait(std::chrono::milliseconds timeout) = 0;
  // Asks the whole tree to stop, waits up to `grace`, then kills what is left.
  virtual void terminate_tree(std::chrono::milliseconds grace = std::chrono::milliseconds(2000)) = 0;
};

// Starts child processes; tests substitute their own.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Throws ProcessStartError when the program cannot be started.
  virtual std::unique_ptr<ChildProcess> start(const ProcessSpec& spec) = 0;
};

// Runs programs as real child processes, each in its own process group, and
// ends them with everything they started when this process dies, even by a
// crash or SIGKILL (on Linux the parent-death signal, and a small guard process
// beside each program that ends its whole group; on Windows a kill-on-close job).
// On Linux that signal is tied to the *thread* that called start(): when that
// thread ends, the child is ended. Start a child only from a thread that
// outlives it (the thread that reads and waits for it, as ChildProcess expects).
class SystemProcessRunner final : public ProcessRunner {
 public:
  std::unique_ptr<ChildProcess> start(const ProcessSpec& spec) override;
  static SystemProcessRunner& instance();
};

struct ProcessOutcome {
  std::optional<int> exit_code;  // absent when the time limit ended it
  QStringList lines;             // merged output, or standard output
  QString error_output;          // standard error when not merged
  bool timed_out = false;
  bool cancelled = false;
};

// Runs a program to its end, collecting its output. The tree is terminated when
// `limit` passes or `cancel` is set (checked every `poll_step`).
ProcessOutcome run_to_completion(ProcessRunner& runner, const ProcessSpec& spec, std::chrono::milliseconds limit,
                                 const EventFlag* cancel = nullptr,
                                 std::chrono::milliseconds poll_step = std::chrono::milliseconds(200));

// Locates a program on the search path; empty when absent.
QString find_on_search_path(const QString& name);

}  // namespace velmora
