#include "engine/output_lines.h"

#include "engine/engine.h"

namespace velmora {

OutputLineKind output_line_kind(const QString& line) {
  if (line.startsWith(PROGRESS_MARKER)) return OutputLineKind::progress;
  if (line.startsWith(DESTINATION_MARKER)) return OutputLineKind::destination;
  // A whole object on one line is metadata even when our parser refuses a
  // value in it (the engine writes NaN for some missing numbers): it carries
  // the uploader's text either way and never counts as a diagnostic.
  const QString trimmed = line.trimmed();
  if (trimmed.startsWith(QLatin1Char('{')) && trimmed.endsWith(QLatin1Char('}'))) return OutputLineKind::metadata;
  return OutputLineKind::diagnostic;
}

QStringList diagnostic_lines(const QStringList& lines) {
  QStringList diagnostics;
  for (const QString& line : lines) {
    if (output_line_kind(line) == OutputLineKind::diagnostic) diagnostics << line;
  }
  return diagnostics;
}

QString failure_message(const QStringList& diagnostics, int exit_code) {
  for (qsizetype i = diagnostics.size() - 1; i >= 0; --i) {
    if (diagnostics.at(i).contains(QLatin1String("error:"), Qt::CaseInsensitive)) return diagnostics.at(i).trimmed();
  }
  for (qsizetype i = diagnostics.size() - 1; i >= 0; --i) {
    const QString trimmed = diagnostics.at(i).trimmed();
    if (!trimmed.isEmpty()) return trimmed;
  }
  return QStringLiteral("yt-dlp exited with code %1").arg(exit_code);
}

}  // namespace velmora
