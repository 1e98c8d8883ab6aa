#pragma once

// Checking that a join or remux of live recording pieces kept everything, so
// that no piece is deleted before what replaces it is known to hold it.
// ffmpeg's concat reader stops at a piece it cannot open and still ends with
// 0, so a non-empty result proves nothing: ffprobe reads every input first (a
// piece nothing can read is left out of the join and kept), then the result's
// duration is compared with the sum of what went in, and ffmpeg's own error
// output is searched for trouble with one of the files. The live runtime and
// the older Twitch finaliser both finish through this one check.

#include <QMap>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

namespace velmora {

class ProcessLauncher;
class ProcessRunner;

// A short tool run to its end. No exit code: it could not start or did not
// end in time.
struct ToolOutcome {
  std::optional<int> exit_code;
  QStringList lines;  // standard output and error as they came
};
using ToolRunner = std::function<ToolOutcome(const QStringList& command)>;

// Runs tools through the live runtime's launcher, the seam its recordings and
// their ffmpeg finalisation already go through.
ToolRunner tool_runner_on(ProcessLauncher& launcher, std::chrono::milliseconds limit = std::chrono::seconds(60));
// Runs tools through a process runner, the seam of the older Twitch finaliser.
ToolRunner tool_runner_on(ProcessRunner& runner, std::chrono::milliseconds limit = std::chrono::seconds(60));

// ffprobe beside the ffmpeg in use (builds ship both in one folder), else
// beside our executable or in its "ffmpeg" folder, else on the search path;
// none when there is none.
std::optional<QString> find_ffprobe(const std::optional<QString>& ffmpeg);

struct MediaDuration {
  enum class State { readable, unreadable, unchecked };
  // unreadable: ffprobe read the file and found no media with a duration in
  // it; unchecked: ffprobe could not be asked (missing, failed to start, hung).
  State state = State::unchecked;
  double seconds = 0;
  QString problem;  // why it is not readable; empty when it is
};

// Inputs of a join or remux sorted by what ffprobe made of them, each list in
// the order given.
struct InputSurvey {
  QStringList readable;
  double readable_seconds = 0;
  QStringList unreadable;
  QStringList unchecked;
  QMap<QString, QString> problems;  // why, by unreadable or unchecked input

  bool operator==(const InputSurvey&) const = default;
};

struct MediaVerdict {
  bool verified = false;
  QString reason;  // why the result is not verified; empty when it is
};

// The least a complete result of inputs lasting `input_seconds` together
// lasts. A stream copy keeps every packet, yet each piece may lose a fraction
// of a second where its connection was cut (a torn last packet, frames before
// the first key frame, start times rounded per piece), and a conversion pads
// or trims its last audio frame: a tenth of the total and one second cover
// that. A lost piece of a live broadcast (minutes long) or a join that stopped
// early falls well below it; for two pieces of two seconds each, losing one is
// still caught (2 s against at least 2.6 s).
double shortest_complete_result(double input_seconds);

// The first line of ffmpeg's output that reports trouble with one of `files`
// (by name, or its concat reader failing to open a piece), or none.
std::optional<QString> file_failure_line(const QStringList& ffmpeg_output, const QStringList& files);

class MediaCheck {
 public:
  MediaCheck(std::optional<QString> ffprobe, ToolRunner run);

  bool available() const { return ffprobe_.has_value(); }
  const std::optional<QString>& ffprobe() const { return ffprobe_; }

  MediaDuration duration(const QString& path) const;
  InputSurvey survey(const QStringList& inputs) const;

  // Whether `output` holds everything of the surveyed inputs, after ffmpeg
  // wrote it printing `ffmpeg_output`. Verified only when every input was
  // read, ffmpeg reported no trouble with any input, the output or one of
  // `other_files` (a concat list), and the output lasts at least
  // shortest_complete_result of the inputs.
  MediaVerdict verify(const InputSurvey& inputs, const QString& output, const QStringList& ffmpeg_output,
                      const QStringList& other_files = {}) const;

 private:
  std::optional<QString> ffprobe_;
  ToolRunner run_;
};

}  // namespace velmora
