#pragma once

// The catalogue of live-streaming platforms: which links belong to which
// platform, their canonical form, the streamer's channel key, the engine's
// metadata-only live probe and how its answer reads, and which recording
// backend to use. Pure rules: no process, file or network access.

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace velmora {

// An operation the platform does not offer (a probe of a recognised-only platform).
class LivePlatformNotSupported : public Error {
 public:
  using Error::Error;
};

enum class LiveProbeStatus { Live, Offline, Upcoming, AuthRequired, Unavailable, Error };

// "live", "offline", "upcoming", "auth_required", "unavailable", "error".
QString live_probe_status_text(LiveProbeStatus status);
std::optional<LiveProbeStatus> live_probe_status_from_text(const QString& text);

struct LiveProbeResult {
  LiveProbeStatus status = LiveProbeStatus::Error;
  std::optional<QString> stream_id;
  std::optional<QString> title;
  std::optional<QString> channel_name;
  std::optional<double> started_at;
  std::optional<QString> diagnostic;

  bool is_live() const { return status == LiveProbeStatus::Live; }
  bool operator==(const LiveProbeResult&) const = default;
};

namespace live_backend {
inline const QString YT_DLP = QStringLiteral("yt-dlp");
inline const QString STREAMLINK = QStringLiteral("streamlink");
}  // namespace live_backend

struct LivePlatformCapabilities {
  bool follow = false;
  bool one_shot = false;
  bool public_probe = false;
  QStringList recording_backends;  // best first
  std::optional<QString> preferred_backend;
  bool available = true;
  std::optional<QString> unavailable_reason;

  // The backend to record with, given the installed ones (trimmed and
  // case-folded before comparing): the preferred one, else the first of
  // recording_backends that is installed, else none.
  std::optional<QString> choose_backend(const QStringList& available_backends) const;
};

class LivePlatformAdapter {
 public:
  QString platform_id;    // stable lower-case id stored in the live database
  QString display_name;   // shown to users
  QStringList hostnames;  // compared after folding and removing one leading "www."
  LivePlatformCapabilities capabilities;
  QStringList offline_markers;  // the common ones plus the platform's own

  // True when the value is a public http(s) link on one of this platform's
  // hosts; never throws.
  bool matches(const QString& value) const;
  // The canonical link; throws InvalidArgument with a message meant for the user.
  QString normalize_url(const QString& value) const;
  // Engine path, the metadata-only probe switches and the canonical link.
  // Throws LivePlatformNotSupported for a recognised-only platform.
  QStringList build_yt_dlp_probe_command(const QString& executable, const QString& value) const;
  // Reads the probe's answer: `metadata` when given and not empty, else the
  // last JSON object line of `stdout_text`, else the marker lists.
  LiveProbeResult classify_yt_dlp_probe(const std::optional<QJsonObject>& metadata = std::nullopt,
                                        const QString& stdout_text = QString(), const QString& stderr_text = QString(),
                                        int return_code = 0) const;
};

class LivePlatformRegistry {
 public:
  // Throws InvalidArgument "Live platform IDs must be unique".
  explicit LivePlatformRegistry(std::vector<LivePlatformAdapter> adapters);

  const std::vector<LivePlatformAdapter>& all() const { return adapters_; }
  // Throws NotFound "Unknown live platform: <id>".
  const LivePlatformAdapter& get(const QString& platform_id) const;
  // The first adapter in table order that matches, or nullptr.
  const LivePlatformAdapter* detect(const QString& value) const;
  // Throws InvalidArgument "URL is not a recognised live-streaming platform"
  // or the adapter's normalisation failure.
  std::pair<const LivePlatformAdapter*, QString> normalize(const QString& value) const;

 private:
  std::vector<LivePlatformAdapter> adapters_;
  std::map<QString, size_t> by_id_;
};

namespace live_platform_id {
inline const QString TWITCH = QStringLiteral("twitch");
inline const QString YOUTUBE = QStringLiteral("youtube");
inline const QString TIKTOK = QStringLiteral("tiktok");
inline const QString KICK = QStringLiteral("kick");
inline const QString FACEBOOK = QStringLiteral("facebook");
inline const QString INSTAGRAM = QStringLiteral("instagram");
}  // namespace live_platform_id

// The one registry: Twitch, YouTube, TikTok, Kick, Facebook, Instagram, in this order.
const LivePlatformRegistry& live_platforms();

// live_platforms().detect(value).
const LivePlatformAdapter* detect_live_platform(const QString& value);

// The streamer identity the live store files a channel under. Throws like
// get() for an unknown id and like normalize_url() for another platform's link.
QString channel_key_from_url(const QString& platform_id, const QString& canonical_url);

// What makes two stored channel keys the same streamer. Keys are stored as
// they came, but YouTube handles ("@Name") and its fixed path words
// ("channel", "c", "user") ignore letter case, so "@Name" and "@name" are one
// channel; channel ids after "channel/" stay case-sensitive.
QString channel_identity(const QString& platform_id, const QString& channel_key);

// channel_identity() of the channel a follow link names: the one comparison
// every duplicate check uses. Throws like channel_key_from_url().
QString channel_identity_of_url(const QString& platform_id, const QString& url);

}  // namespace velmora
