#pragma once

// Turning what a recording wrote into its finished file: the pieces of one
// recording (one per connection, oldest first) are joined without re-encoding,
// remuxed or converted into the chosen format by ffmpeg, and the result is
// moved into the output folder without replacing any file there. Inputs are
// removed only once the finished file is in place and verified to hold them
// (see media_check.h); a failed or unverified step keeps all of them in the
// working folder.

#include <QString>
#include <QStringList>
#include <optional>

#include "live/media_check.h"
#include "live/recording.h"

namespace velmora {

struct FinalisationWork {
  // The files the recording consists of, oldest first (none empty).
  QStringList inputs;
  // Pieces ffprobe found no media in: left out of the join (ffmpeg would stop
  // there) and kept where they are.
  QStringList skipped;
  // What ffprobe made of `inputs`, when ffmpeg is to read them.
  std::optional<InputSurvey> survey;
  // ffmpeg writing `output` from the inputs; none when `output` is the one input
  // as it is (or, without ffmpeg, when the inputs are saved one by one).
  std::optional<QStringList> command;
  QString output;
  // The concat list of a join, written by prepare_finalisation.
  std::optional<QString> list_file;

  bool operator==(const FinalisationWork&) const = default;
};

// Plans the finishing of a recording from its earlier pieces and what the
// backend left now. `ffmpeg_path` joins pieces of a plan that needs no
// conversion. When ffmpeg is to read the inputs, `check` reads each first and
// leaves out those it finds no media in (unless none is left). Throws NotFound
// "Recording output is missing: <working file>" when nothing but empty files
// was written, FileError when the concat list cannot be written.
FinalisationWork prepare_finalisation(const RecordingCommandPlan& plan, const QStringList& earlier_pieces,
                                      const std::optional<QString>& ffmpeg_path, const MediaCheck& check);

struct FinishedRecording {
  QString written;  // the (first) file moved into place
  // False when ffmpeg's result could not be verified to hold its inputs: it
  // was saved all the same, and every input was kept.
  bool verified = true;
  QStringList kept;  // inputs left in the working folder
  QString note;      // what happened to them; empty when none was kept
};

// After the command ended with 0 (or when there is none): checks that the
// output is a non-empty file, verifies a command's output with `check` against
// its inputs and `ffmpeg_output` (the command's output lines), moves it into
// place (an existing file there is never replaced), then, when verified,
// removes the inputs, the list and the backend's leftovers. Throws NotFound
// and FileError; then every input stays.
FinishedRecording complete_finalisation(const RecordingCommandPlan& plan, const FinalisationWork& work,
                                        const MediaCheck& check, const QStringList& ffmpeg_output = {});

// After a failed or cancelled command: removes the partial output and the list;
// every input stays where it is.
void abandon_finalisation(const FinalisationWork& work);

// The largest size among the recording's pieces and the backend's output now.
qint64 recorded_size(const RecordingCommandPlan& plan, const QStringList& earlier_pieces);

// Whether the recording has written any byte, in any piece.
bool has_recorded_data(const RecordingCommandPlan& plan, const QStringList& earlier_pieces);

// A concat list line for ffmpeg: forward slashes, single quotes escaped.
QString concat_list_line(const QString& absolute_path);

}  // namespace velmora
