// The recorders' output lines (Streamlink, yt-dlp and ffmpeg statistics) carry
// stream titles and whatever the backend prints: every figure read from them
// is a real, finite, non-negative number or absent, and a failure text is
// never empty.

#include <QStringList>
#include <cmath>

#include "check.h"
#include "live/recording.h"

namespace velmora::fuzz {

void check_recorder_output(QByteArrayView data) {
  const QStringList lines = QString::fromUtf8(data).split(u'\n');
  for (const QString& line : lines) {
    const std::optional<RecordingProgress> progress = parse_progress_line(line);
    if (!progress) continue;
    if (progress->downloaded_bytes) FUZZ_REQUIRE(*progress->downloaded_bytes >= 0);
    if (progress->speed_bytes_per_second) {
      FUZZ_REQUIRE(std::isfinite(*progress->speed_bytes_per_second));
      FUZZ_REQUIRE(*progress->speed_bytes_per_second >= 0);
    }
    if (progress->percent) FUZZ_REQUIRE(std::isfinite(*progress->percent));
  }
  const qint64 exit_code = data.isEmpty() ? 1 : static_cast<qint64>(static_cast<unsigned char>(data.back())) << 24;
  FUZZ_REQUIRE(!backend_failure_text(lines, exit_code).isEmpty());
}

}  // namespace velmora::fuzz
