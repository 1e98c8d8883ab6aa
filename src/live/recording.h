#pragma once

// Everything a live recording needs from the outside world: the recording and
// finalisation command lines, the names of the unfinished and the finished
// file, progress read from the backends' output, the public probe runner, the
// process launcher and the move of a finished file into place.

#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>

#include "base/process.h"
#include "live/live_platforms.h"
#include "live/live_store.h"

namespace velmora {

struct RecordingCommandPlan {
  QString backend;  // "streamlink" or "yt-dlp"
  QStringList command;
  QString destination;          // where the finished file must end up
  QString working_destination;  // what the backend writes while recording
  std::optional<QStringList> finalize_command;
  std::optional<QString> completion_source;  // moved to destination; the working file when absent
  // The name the backend gives its output once it ends by itself (yt-dlp renames
  // its ".part" file to it); the working file for Streamlink.
  QString backend_final_name;

  bool operator==(const RecordingCommandPlan&) const = default;
};

struct RecordingProgress {
  std::optional<qint64> downloaded_bytes;
  std::optional<double> speed_bytes_per_second;
  std::optional<double> percent;

  bool operator==(const RecordingProgress&) const = default;
};

struct RecordingPlanOptions {
  QString url;
  QString stream_id;
  std::optional<QString> title = std::nullopt;
  QString output_directory;
  QString quality = QStringLiteral("best");
  RecordingMode mode = RecordingMode::video;
  QString video_container = QStringLiteral("mkv");
  QString audio_format = QStringLiteral("mp3");
  QString yt_dlp_path;
  std::optional<QString> streamlink_path = std::nullopt;
  std::optional<QStringList> streamlink_command_prefix = std::nullopt;
  std::optional<QString> ffmpeg_path = std::nullopt;
  std::optional<QString> temporary_directory = std::nullopt;
  std::optional<QString> existing_destination = std::nullopt;
};

// Longest file name (UTF-8 bytes) given to a backend, suffixes included.
inline constexpr int MAX_RECORDING_FILE_NAME_BYTES = 250;

// Builds the plan and creates the destination and working folders. Throws
// InvalidArgument with the fixed messages (no backend, invalid extension or
// quality, invalid Streamlink prefix, no ffmpeg for a yt-dlp recording) and
// FileError when a folder cannot be created.
RecordingCommandPlan build_recording_plan(const LivePlatformAdapter& adapter, const LiveChannel& channel,
                                          const RecordingPlanOptions& options);

// A file or folder name piece safe on every platform (fallback when nothing is left).
QString safe_path_piece(const QString& value, const QString& fallback);

// A progress line of either backend, or none.
std::optional<RecordingProgress> parse_progress_line(const QString& line);

// The stored failure text of a backend from its last output lines and exit
// code; signed stream links lose their query.
QString backend_failure_text(const QStringList& lines, qint64 exit_code);

// The German explanation shown to the user when a stopped recording could not be saved.
QString public_stop_failure_message(const QString& technical_text, const QString& destination);

// ---- what the backend really left behind

// The backend's output file that exists now: its final name, else the working
// file, else yt-dlp's partial download (named after the format's own extension
// in audio mode); none when nothing was written.
std::optional<QString> find_recording_output(const RecordingCommandPlan& plan);

// Size in bytes of the backend's output so far (0 when nothing exists).
qint64 recording_output_size(const RecordingCommandPlan& plan);

// The finalisation command to run now, reading the file the backend really
// left (after a stop yt-dlp leaves its ".part" file); none when the plan has no
// finalisation.
std::optional<QStringList> finalize_command_for(const RecordingCommandPlan& plan);

// Deletes what the backend wrote for this plan (working file, final name,
// partial downloads), once its result is in place. Gives the deleted paths.
QStringList remove_recording_output(const RecordingCommandPlan& plan);

// Moves an earlier attempt's files of this plan aside (" (2)", " (3)", ... before
// the suffix) so that a restarted backend never overwrites them. Gives the new paths.
QStringList set_aside_earlier_attempt(const RecordingCommandPlan& plan);

// The files earlier attempts of this plan left set aside in the working folder
// (see set_aside_earlier_attempt), oldest attempt first: after a restart they
// are known from the disk alone.
QStringList earlier_pieces_on_disk(const RecordingCommandPlan& plan);

// Every file of this plan in its working folder: what the backend wrote, the
// pieces earlier attempts set aside and a result whose finishing was cut off.
QStringList working_files_of(const RecordingCommandPlan& plan);

// Ends programs of an earlier run that still write this recording's working
// files, and gives how many there were. A killed application's recorder dies
// with it, but what the recorder started itself (yt-dlp's ffmpeg) does not and
// would go on writing beside the next attempt. Linux only; on Windows the
// job object ends the whole tree with us.
int end_leftover_writers(const RecordingCommandPlan& plan);

// Moves `source` to `destination` through a staging name (destination +
// ".moving"); the destination name appears only in the final rename. A file of
// an earlier attempt at the destination is never replaced: the stem gets " (2)",
// " (3)", ... instead. Gives the path written. Throws NotFound "Recording output
// is missing: <path>" and FileError.
QString move_into_place(const QString& source, const QString& destination);

// Moves the plan's finished file into place: the completion source, or for a
// plan without finalisation the backend's output (see find_recording_output).
QString move_recording_into_place(const RecordingCommandPlan& plan);

// ---- processes

class RunningProcess {
 public:
  virtual ~RunningProcess() = default;
  // The exit code once the process has ended and all its output was read.
  virtual std::optional<int> poll() = 0;
  // All output lines received since the last call; never waits.
  virtual QStringList drain_lines() = 0;
  // Asks the process tree to end; what is left after the grace period is
  // killed. Does nothing for an ended process. Never waits.
  virtual void terminate() = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  virtual std::unique_ptr<RunningProcess> start(const QStringList& command) = 0;
};

// Runs recording commands as child processes with a reader thread each.
class PopenProcessLauncher final : public ProcessLauncher {
 public:
  explicit PopenProcessLauncher(ProcessRunner& runner = SystemProcessRunner::instance(),
                                std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
  // Throws InvalidArgument "Recording command must not be empty", NotFound
  // "Live recording backend is missing: <program>" and ProcessStartError.
  std::unique_ptr<RunningProcess> start(const QStringList& command) override;

 private:
  ProcessRunner& runner_;
  std::chrono::milliseconds grace_;
};

// The metadata probe on the engine executable, limited to 30 seconds.
class PublicYtDlpProbeRunner {
 public:
  explicit PublicYtDlpProbeRunner(QString yt_dlp_path, ProcessRunner& runner = SystemProcessRunner::instance(),
                                  std::chrono::milliseconds limit = std::chrono::seconds(30));
  LiveProbeResult probe(const LivePlatformAdapter& adapter, const QString& url);

 private:
  QString yt_dlp_path_;
  ProcessRunner& runner_;
  std::chrono::milliseconds limit_;
};

}  // namespace velmora
