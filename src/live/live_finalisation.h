#pragma once

// Turning what a recording wrote into its finished file: the pieces of one
// recording (one per connection, oldest first) are joined without re-encoding,
// remuxed or converted into the chosen format by ffmpeg, and the result is
// moved into the output folder without replacing any file there. Inputs are
// removed only once the finished file is in place; a failed step keeps all of
// them in the working folder.

#include <QString>
#include <QStringList>
#include <optional>

#include "live/recording.h"

namespace velmora {

struct FinalisationWork {
  // The files the recording consists of, oldest first (none empty).
  QStringList inputs;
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
// conversion. Throws NotFound "Recording output is missing: <working file>"
// when nothing but empty files was written, FileError when the concat list
// cannot be written.
FinalisationWork prepare_finalisation(const RecordingCommandPlan& plan, const QStringList& earlier_pieces,
                                      const std::optional<QString>& ffmpeg_path);

// After the command ended with 0 (or when there is none): checks that the
// output is a non-empty file, moves it into place (an existing file there is
// never replaced), then removes the inputs, the list and the backend's leftovers.
// Gives the path written. Throws NotFound and FileError; then every input stays.
QString complete_finalisation(const RecordingCommandPlan& plan, const FinalisationWork& work);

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
