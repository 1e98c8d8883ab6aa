// The engine's merged output during a download: our marker lines, the JSON
// metadata line (which carries the uploader's title and description) and its
// own messages. Each line is read by the parser its kind names, exactly as the
// download engine does, and a failure is explained and classified from the
// diagnostics alone.

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include "base/json.h"
#include "check.h"
#include "engine/engine.h"
#include "engine/errors.h"
#include "engine/output_lines.h"

namespace velmora::fuzz {

void check_engine_output(QByteArrayView data) {
  QStringList lines = QString::fromUtf8(data).split(u'\n');
  QStringList diagnostics;
  for (QString& line : lines) {
    while (line.endsWith(u'\r')) line.chop(1);
    switch (output_line_kind(line)) {
      case OutputLineKind::progress:
        if (const auto update = parse_download_progress_line(line)) FUZZ_REQUIRE(!update->status.isEmpty());
        break;
      case OutputLineKind::destination:
        static_cast<void>(parse_download_destination_line(line));
        break;
      case OutputLineKind::metadata:
        static_cast<void>(parse_json_document(line.trimmed().toUtf8()));
        break;
      case OutputLineKind::diagnostic:
        diagnostics << line;
        break;
    }
  }
  FUZZ_REQUIRE(diagnostic_lines(lines) == diagnostics);
  const QString message = failure_message(diagnostics, 1);
  FUZZ_REQUIRE(!message.isEmpty());
  const ErrorCategory category = classify_error(diagnostics.join(u'\n'));
  FUZZ_REQUIRE(error_category_from_text(error_category_text(category)) == category);

  // Any text the engine prints as a file path comes back whole from the line
  // our after-move print makes of it, marker and JSON string.
  const QString path = QString::fromUtf8(data);
  const QByteArray encoded = QJsonDocument(QJsonArray{path}).toJson(QJsonDocument::Compact);
  const QString line = DESTINATION_MARKER + QString::fromUtf8(encoded.mid(1, encoded.size() - 2));
  FUZZ_REQUIRE(output_line_kind(line) == OutputLineKind::destination);
  FUZZ_REQUIRE(parse_download_destination_line(line) == path);
}

}  // namespace velmora::fuzz
