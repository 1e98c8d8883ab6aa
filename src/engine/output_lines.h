#pragma once

#include <QString>
#include <QStringList>

namespace velmora {

// What one line of the engine's merged download output is. Only our own
// marker lines count as progress or destination, and only where the
// command line put them: at the very start of the line. The metadata line
// carries whatever the uploader wrote (title, description, tags), so it is
// read for its fields and never as a diagnostic.
enum class OutputLineKind {
  progress,     // "__VELMORA_PROGRESS__..." from our progress template
  destination,  // "__VELMORA_DESTINATION__..." from our after-move print
  metadata,     // a JSON object on one line
  diagnostic,   // everything else: the engine's own messages
};

OutputLineKind output_line_kind(const QString& line);

// The lines that may explain a failure, in order: neither metadata nor ours.
QStringList diagnostic_lines(const QStringList& lines);

// The most useful diagnostic for a failed run: the last one naming an error,
// else the last non-empty one, else a text with the exit code.
QString failure_message(const QStringList& diagnostics, int exit_code);

}  // namespace velmora
