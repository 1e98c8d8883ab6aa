#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <stdexcept>

#include "base/errors.h"
#include "engine/errors.h"

namespace velmora {

class EventFlag;
class ProcessRunner;

// "ogg" is our label for Vorbis audio; the engine is told "vorbis".
inline const QStringList AUDIO_FORMATS = {QStringLiteral("best"), QStringLiteral("mp3"),    QStringLiteral("ogg"),
                                          QStringLiteral("opus"), QStringLiteral("vorbis"), QStringLiteral("flac"),
                                          QStringLiteral("m4a"),  QStringLiteral("wav"),    QStringLiteral("aac"),
                                          QStringLiteral("alac")};
// The number is the highest picture height allowed.
inline const QStringList VIDEO_QUALITIES = {QStringLiteral("1080p"), QStringLiteral("720p"), QStringLiteral("480p"),
                                            QStringLiteral("360p"), QStringLiteral("240p")};

inline const QString PROGRESS_MARKER = QStringLiteral("__VELMORA_PROGRESS__");
inline const QString DESTINATION_MARKER = QStringLiteral("__VELMORA_DESTINATION__");

// One download job as the engine sees it. Absent video/audio options follow the
// media type (the selected value for its own kind, "none" for the other).
struct DownloadRequest {
  QString source;
  QString media_type;
  QString format_or_quality;
  QString output_directory;
  std::optional<QString> video_option;
  std::optional<QString> audio_option;
  QString subtitles_option = QStringLiteral("none");
  QString thumbnail_option = QStringLiteral("none");
  QString gpu_acceleration = QStringLiteral("auto");
  QString youtube_cookies_from_browser = QStringLiteral("none");
  QString youtube_cookies_from_browser_spec;
};

struct ProgressUpdate {
  QString status;
  std::optional<qint64> downloaded_bytes;
  std::optional<qint64> total_bytes;
  std::optional<qint64> eta_seconds;
  std::optional<double> speed_bytes_per_second;
  std::optional<qint64> fragment_index;
  std::optional<qint64> fragment_count;
};

struct DownloadResult {
  QString title;
  QString destination;       // the job's main media file
  QStringList destinations;  // every file of the job, in order (media, subtitles, ...)
};

// The user paused or cancelled the job; not an error.
class DownloadCancelled : public Error {
 public:
  DownloadCancelled() : Error(QStringLiteral("Download wurde vom Benutzer pausiert")) {}
};

using ProgressObserver = std::function<void(const ProgressUpdate&)>;

// Checks a request and gives it trimmed and lower-cased, with the video and
// audio options filled in and "~" expanded. Throws InvalidArgument with the
// fixed English message of the first rule that fails.
DownloadRequest validate_request(const DownloadRequest& request);

// Whether the text is a link of a site we download from.
bool is_supported_media_url(const QString& source);
// Whether the text is usable as a one-result YouTube search.
bool is_plain_search_query(const QString& source);
// Whether a (trimmed, valid) source is handled by YouTube: searches and links
// of the YouTube domains.
bool request_targets_youtube(const QString& source);

// The "--output" template for a folder: the name is cut so that the full path
// stays inside the Windows path length limit.
QString output_template(const QString& output_directory);

// Parses one output line of the engine; nothing for other lines.
std::optional<ProgressUpdate> parse_download_progress_line(const QString& line);
std::optional<QString> parse_download_destination_line(const QString& line);

// Runs yt-dlp for one job. Thread-safe: any number of calls may run at once.
class DownloadEngine {
 public:
  // `ffmpeg_location` absent: the ffmpeg we ship (or find) is used when there
  // is one; an empty text means none at all. `runner` is for tests; null uses
  // the system's process runner.
  explicit DownloadEngine(QString executable_path, std::optional<QString> ffmpeg_location = std::nullopt,
                          ProcessRunner* runner = nullptr);

  const QString& executable_path() const { return executable_path_; }
  const QString& ffmpeg_location() const { return ffmpeg_location_; }

  // The full argument list (executable first) for a request, without running
  // anything. Throws InvalidArgument for an invalid request.
  QStringList build_command(const DownloadRequest& request) const;

  // Runs the job. Throws InvalidArgument, DownloadError or DownloadCancelled.
  // `progress` is called on this thread; anything it throws is swallowed.
  // Setting `cancel_event` from another thread stops the whole process tree.
  DownloadResult download(const DownloadRequest& request, const ProgressObserver& progress = {},
                          const EventFlag* cancel_event = nullptr) const;

  static ErrorCategory classify_error(const QString& message) { return velmora::classify_error(message); }

 private:
  DownloadResult run_once(const DownloadRequest& request, const ProgressObserver& progress,
                          const EventFlag* cancel_event) const;

  QString executable_path_;
  QString ffmpeg_location_;  // empty: none
  ProcessRunner* runner_;
};

}  // namespace velmora
