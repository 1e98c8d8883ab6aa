#pragma once

// The older Twitch-only recorder: one run of the engine on a channel link,
// with its progress protocol, and the engine probe that tells whether a
// channel is live.

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "base/event_flag.h"
#include "base/process.h"
#include "live/twitch_store.h"

namespace velmora {

inline const QString TWITCH_PROGRESS_MARKER = QStringLiteral("__VELMORA_TWITCH_PROGRESS__");
inline const QString TWITCH_DESTINATION_MARKER = QStringLiteral("__VELMORA_TWITCH_DESTINATION__");

struct TwitchRecordingRequest {
  QString channel_url;
  QString quality;
  QString output_directory;
  QString container = QStringLiteral("mkv");
  QString mode = QStringLiteral("video");
  QString audio_format = QStringLiteral("mp3");

  bool operator==(const TwitchRecordingRequest&) const = default;
};

// Checks and normalises the values. Throws InvalidArgument.
TwitchRecordingRequest make_twitch_recording_request(const QString& channel_url, const QString& quality,
                                                     const QString& output_directory,
                                                     const QString& container = QStringLiteral("mkv"),
                                                     const QString& mode = QStringLiteral("video"),
                                                     const QString& audio_format = QStringLiteral("mp3"));

struct TwitchRecordingResult {
  std::optional<QString> destination;
  int return_code = 0;
  QString output;
};

struct TwitchLiveProgress {
  qint64 downloaded_bytes = 0;
  std::optional<qint64> total_bytes;
  std::optional<double> speed_bytes_per_second;

  bool operator==(const TwitchLiveProgress&) const = default;
};

// The recorder's own progress line, else an ffmpeg status line; none otherwise.
std::optional<TwitchLiveProgress> parse_twitch_live_progress(const QString& line);

// The engine's command line for one recording run.
QStringList twitch_recorder_command(const QString& engine, const std::optional<QString>& ffmpeg,
                                    const TwitchRecordingRequest& request);

using TwitchLineHandler = std::function<void(const QString& line)>;

class TwitchLiveRecorder {
 public:
  TwitchLiveRecorder(QString engine, std::optional<QString> ffmpeg,
                     ProcessRunner& runner = SystemProcessRunner::instance());
  virtual ~TwitchLiveRecorder() = default;

  void set_ffmpeg_location(std::optional<QString> ffmpeg);

  // Records until the engine ends, or `stop`/`abort` is set (then the whole
  // process tree is ended). Throws NotFound when the engine is missing.
  virtual TwitchRecordingResult record(const TwitchRecordingRequest& request, const TwitchLineHandler& on_line,
                                       const EventFlag& stop, const EventFlag& abort);

 private:
  QString engine_;
  std::optional<QString> ffmpeg_;
  ProcessRunner& runner_;
};

// Asks the engine for a channel's metadata, limited to 45 seconds.
class YtDlpTwitchProbe {
 public:
  explicit YtDlpTwitchProbe(QString engine, ProcessRunner& runner = SystemProcessRunner::instance());
  TwitchProbeAnswer operator()(const QString& channel_url) const;

 private:
  QString engine_;
  ProcessRunner* runner_;
};

}  // namespace velmora
