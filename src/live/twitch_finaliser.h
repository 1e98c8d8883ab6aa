#pragma once

// Finishing what the older Twitch recorder wrote: a partial MPEG-TS is
// remuxed or converted into the chosen format, a complete file is brought into
// the chosen container, pieces of one broadcast are joined without
// re-encoding, and the result is moved into the live output folder. A source
// is deleted only after ffmpeg wrote a replacement that is verified to hold it
// (see media_check.h); a failed or unverified join leaves every piece in place.

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "base/process.h"
#include "live/media_check.h"
#include "live/twitch_store.h"

namespace velmora {

// Only video, audio and subtitle streams, each optional: a broadcast's timed
// ID3 data stream cannot go into Matroska and would fail the whole step.
inline const QStringList FFMPEG_MEDIA_STREAM_MAPS{QStringLiteral("-map"), QStringLiteral("0:v?"),
                                                  QStringLiteral("-map"), QStringLiteral("0:a?"),
                                                  QStringLiteral("-map"), QStringLiteral("0:s?")};

class TwitchFinaliser {
 public:
  struct Parts {
    std::function<QString()> live_output_directory;
    std::function<bool()> channel_subfolders;
    std::optional<QString> ffmpeg;
    std::function<void(const QString&)> log;
    std::function<void(const QString&)> status;
    // Whether the user force-discarded this subscription's recording meanwhile.
    std::function<bool(qint64 subscription_id)> force_discard_requested;
    ProcessRunner* runner = &SystemProcessRunner::instance();
  };
  explicit TwitchFinaliser(Parts parts) : p_(std::move(parts)) {}

  void set_ffmpeg(std::optional<QString> ffmpeg) { p_.ffmpeg = std::move(ffmpeg); }

  // The final path, or none. Throws Error when a conversion fails; the source
  // then stays where it is.
  std::optional<QString> finalize(const LiveStreamEvent& event, const std::optional<QString>& file,
                                  bool merge_continuous = true);
  QString remux_partial(const QString& partial, qint64 subscription_id, const QString& mode, const QString& container,
                        const QString& audio_format);
  QString normalise_container(const QString& file, qint64 subscription_id, const QString& container);
  // The joined file, or none when there was nothing to join or the join failed.
  std::optional<QString> merge_pieces(const LiveStreamEvent& event, const QString& current, const QString& folder);

  // The folder a channel's recordings go to (created).
  QString destination_folder(const QString& channel_url) const;

 private:
  struct FfmpegRun {
    int code = -1;
    QString reason;
    bool discarded = false;
    QStringList lines;  // everything ffmpeg printed, for the check of its result
  };
  // ffprobe beside the ffmpeg in use, run through the same runner.
  MediaCheck media_check() const;
  FfmpegRun run_ffmpeg(const QStringList& arguments, std::optional<qint64> watch_subscription);
  void log(const QString& text) const;
  void status(const QString& text) const;

  Parts p_;
};

// The files of one broadcast in a folder (name holds "[stream id]", none of
// `excluded_marker`), oldest first, then by case-folded name.
QStringList broadcast_pieces(const QString& folder, const QString& stream_id, const QString& excluded_marker);

}  // namespace velmora
