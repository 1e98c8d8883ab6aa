/*
 * Judges whether a joined or remuxed file kept the whole of its inputs, from durations read by
 * ffprobe and from what ffmpeg printed. The tool_runner_on overloads reduce two process interfaces
 * to one function type, so MediaCheck deals with exit codes and lines alone. A caller runs survey
 * while the inputs still exist and later hands its result to verify; both measure files through
 * duration. A tool that fails to start or to end in time yields no exit code, which becomes an
 * unchecked state and finally a verdict that is not verified.
 */
#include "live/media_check.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <thread>

#include "base/process.h"
#include "live/recording.h"

namespace velmora {
namespace {

#ifdef _WIN32
// The full file name is needed for the checks in known folders; the lookup on the search path uses
// the bare name.
const QString FFPROBE_NAME = QStringLiteral("ffprobe.exe");
#else
const QString FFPROBE_NAME = QStringLiteral("ffprobe");
#endif

// Both tests matter: on Unix a directory usually has the execute bit too. A missing path fails the
// first test.
bool is_executable_file(const QString& path) {
  const QFileInfo info(path);
  return info.isFile() && info.isExecutable();
}

QString file_name(const QString& path) {
  return QFileInfo(path).fileName();
}

QString seconds_text(double seconds) {
  return QString::number(seconds, 'f', 1) + QStringLiteral(" s");
}

// The last line of a tool's output that says something.
QString last_said(const QStringList& lines) {
  // Searches from the end, so ["bad header", "moov atom not found", ""] gives "moov atom not
  // found". Blank output gives an empty string, which duration replaces with a text of its own.
  for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
    const QString line = it->trimmed();
    if (!line.isEmpty()) return line;
  }
  return QString();
}

}  // namespace

// The returned function keeps a reference to the launcher, which must outlive it; the limit is
// copied. It blocks the calling thread until the tool ends or the limit passes.
ToolRunner tool_runner_on(ProcessLauncher& launcher, std::chrono::milliseconds limit) {
  return [&launcher, limit](const QStringList& command) {
    ToolOutcome outcome;
    std::unique_ptr<RunningProcess> process;
    try {
      process = launcher.start(command);
    } catch (const std::exception&) {
      return outcome;
    }
    // The steady clock keeps a change of the system time from shortening or stretching the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      outcome.lines << process->drain_lines();
      if (const std::optional<int> code = process->poll()) {
        // Lines can arrive between the drain above and the poll that sees the exit. Without this
        // second drain the tool's last words, often its error, would be lost.
        outcome.lines << process->drain_lines();
        outcome.exit_code = code;
        return outcome;
      }
      // Tested after the poll, so a tool that has just ended still delivers its exit code even if
      // the deadline has passed.
      if (std::chrono::steady_clock::now() >= deadline) {
        process->terminate();
        return outcome;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
}

ToolRunner tool_runner_on(ProcessRunner& runner, std::chrono::milliseconds limit) {
  return [&runner, limit](const QStringList& command) {
    ToolOutcome outcome;
    // front() below requires a non-empty list.
    if (command.isEmpty()) return outcome;
    ProcessSpec spec;
    spec.program = command.front();
    spec.arguments = command.mid(1);
    // Puts error output among the lines, where duration looks for the reason a file is unreadable.
    spec.merge_output = true;
    try {
      const ProcessOutcome ran = run_to_completion(runner, spec, limit);
      // Drops the lines, while the launcher version keeps those read before its timeout. For
      // duration both are alike, since it stops at the missing exit code.
      if (ran.timed_out || ran.cancelled) return outcome;
      outcome.exit_code = ran.exit_code;
      outcome.lines = ran.lines;
    } catch (const std::exception&) {
    }
    // After an exception the outcome is still empty, because its fields are filled once
    // run_to_completion has returned.
    return outcome;
  };
}

std::optional<QString> find_ffprobe(const std::optional<QString>& ffmpeg) {
  QStringList candidates;
  // A bare command name usually is no file relative to the working directory, so it adds no
  // candidate here and the later places decide.
  if (ffmpeg && QFileInfo(*ffmpeg).isFile()) candidates << QFileInfo(*ffmpeg).dir().filePath(FFPROBE_NAME);
  // applicationDirPath needs an application object; without one these two places are skipped.
  if (QCoreApplication::instance()) {
    const QDir app(QCoreApplication::applicationDirPath());
    candidates << app.filePath(FFPROBE_NAME) << app.filePath(QStringLiteral("ffmpeg/") + FFPROBE_NAME);
  }
  for (const QString& candidate : candidates) {
    if (is_executable_file(candidate)) return candidate;
  }
  const QString found = find_on_search_path(QStringLiteral("ffprobe"));
  if (!found.isEmpty()) return found;
  return std::nullopt;
}

double shortest_complete_result(double input_seconds) {
  // Inputs of 600 s need at least 539 s. Below about 1.1 s of input the formula goes negative and
  // is held at 0.
  return std::max(0.0, 0.9 * input_seconds - 1.0);
}

std::optional<QString> file_failure_line(const QStringList& ffmpeg_output, const QStringList& files) {
  QStringList names;
  for (const QString& file : files) {
    const QString name = file_name(file);
    // An empty name must stay out: every string contains the empty string, so it would match the
    // first non-blank line.
    if (!name.isEmpty()) names << name;
  }
  for (const QString& raw : ffmpeg_output) {
    const QString line = raw.trimmed();
    if (line.isEmpty()) continue;
    if (line.contains(QStringLiteral("Impossible to open"))) return line;
    for (const QString& name : names) {
      // A mention of the name is enough, with no error wording required. ffmpeg must therefore run
      // at a log level that omits its usual "Input #0 ... from" lines, or a good join is reported
      // as failed.
      if (line.contains(name)) return line;
    }
  }
  return std::nullopt;
}

MediaCheck::MediaCheck(std::optional<QString> ffprobe, ToolRunner run)
    : ffprobe_(std::move(ffprobe)), run_(std::move(run)) {}

MediaDuration MediaCheck::duration(const QString& path) const {
  MediaDuration result;
  // available() looks at the path alone, so the runner is tested here too; calling an empty
  // std::function would throw.
  if (!ffprobe_ || !run_) {
    result.problem = QStringLiteral("ffprobe was not found");
    return result;
  }
  const ToolOutcome outcome =
      run_(QStringList{*ffprobe_, QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                       QStringLiteral("format=duration"), QStringLiteral("-of"),
                       QStringLiteral("default=noprint_wrappers=1:nokey=1"), QFileInfo(path).absoluteFilePath()});
  // The state stays at its default, unchecked: the file itself has not been judged.
  if (!outcome.exit_code) {
    result.problem = QStringLiteral("ffprobe gave no answer");
    return result;
  }
  if (*outcome.exit_code == 0) {
    // Error lines may come before or after the one number asked for.
    for (auto it = outcome.lines.crbegin(); it != outcome.lines.crend(); ++it) {
      bool ok = false;
      const double seconds = it->trimmed().toDouble(&ok);
      if (ok && std::isfinite(seconds) && seconds >= 0) {
        result.state = MediaDuration::State::readable;
        result.seconds = seconds;
        return result;
      }
    }
  }
  result.state = MediaDuration::State::unreadable;
  result.problem = last_said(outcome.lines);
  // ffprobe prints N/A for a duration it does not know, which would tell the reader of a reason
  // little.
  if (result.problem.isEmpty() || result.problem == u"N/A") {
    result.problem = *outcome.exit_code == 0 ? QStringLiteral("no duration")
                                             : QStringLiteral("ffprobe exited with code %1").arg(*outcome.exit_code);
  }
  return result;
}

InputSurvey MediaCheck::survey(const QStringList& inputs) const {
  InputSurvey survey;
  for (const QString& input : inputs) {
    const MediaDuration found = duration(input);
    switch (found.state) {
      case MediaDuration::State::readable:
        survey.readable << input;
        survey.readable_seconds += found.seconds;
        // Continues the loop, not just the switch, so a readable input gets no entry in problems.
        // The breaks below lead to the insert.
        continue;
      case MediaDuration::State::unreadable:
        survey.unreadable << input;
        break;
      case MediaDuration::State::unchecked:
        survey.unchecked << input;
        break;
    }
    survey.problems.insert(input, found.problem);
  }
  return survey;
}

// Stops at the first failed condition and gives it as the reason. The output is probed last, after
// the tests that need no further process.
MediaVerdict MediaCheck::verify(const InputSurvey& inputs, const QString& output, const QStringList& ffmpeg_output,
                                const QStringList& other_files) const {
  MediaVerdict verdict;
  if (!available()) {
    verdict.reason = QStringLiteral("ffprobe was not found");
    return verdict;
  }
  // One unread input is enough to refuse, so a piece left out of the join must not be in the
  // survey passed here.
  const QStringList unread = inputs.unreadable + inputs.unchecked;
  if (!unread.isEmpty()) {
    verdict.reason = QStringLiteral("%1 could not be read: %2")
                         .arg(file_name(unread.front()), inputs.problems.value(unread.front()));
    return verdict;
  }
  // Without this an empty survey would set the minimum at 0 s, and any readable output would pass.
  if (inputs.readable.isEmpty()) {
    verdict.reason = QStringLiteral("no input was read");
    return verdict;
  }
  const QStringList named = inputs.readable + QStringList{output} + other_files;
  if (const std::optional<QString> line = file_failure_line(ffmpeg_output, named)) {
    verdict.reason = QStringLiteral("ffmpeg reported: ") + *line;
    return verdict;
  }
  const MediaDuration result = duration(output);
  if (result.state != MediaDuration::State::readable) {
    verdict.reason = QStringLiteral("the result could not be read (%1)").arg(result.problem);
    return verdict;
  }
  // Three pieces of 600 s need 0.9 * 1800 - 1 = 1619 s, so a result of 1200 s, one piece short, is
  // refused. Exactly the minimum passes.
  if (result.seconds < shortest_complete_result(inputs.readable_seconds)) {
    verdict.reason = QStringLiteral("the result lasts %1 of %2")
                         .arg(seconds_text(result.seconds), seconds_text(inputs.readable_seconds));
    return verdict;
  }
  verdict.verified = true;
  return verdict;
}

}  // namespace velmora
