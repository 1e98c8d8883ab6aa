#pragma once

// The Twitch-only follow store of earlier versions and its monitor. Its
// database still matters: it holds follows to migrate, recordings an earlier
// version left behind, and subscriptions the older Twitch service records.

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/sqlite.h"

namespace velmora {

inline const QStringList TWITCH_QUALITIES{QStringLiteral("best"),  QStringLiteral("max"),   QStringLiteral("4320p"),
                                          QStringLiteral("2160p"), QStringLiteral("1440p"), QStringLiteral("1080p"),
                                          QStringLiteral("720p"),  QStringLiteral("480p"),  QStringLiteral("360p"),
                                          QStringLiteral("240p")};
inline const QStringList TWITCH_RECORDING_MODES{QStringLiteral("video"), QStringLiteral("audio")};
inline const QStringList TWITCH_VIDEO_CONTAINERS{QStringLiteral("ts"), QStringLiteral("mp4"), QStringLiteral("mkv")};
inline const QStringList TWITCH_AUDIO_FORMATS{QStringLiteral("mp3"), QStringLiteral("wav"), QStringLiteral("flac")};
inline const QStringList TWITCH_RECORDING_STATES{
    QStringLiteral("starting"), QStringLiteral("recording"), QStringLiteral("retry_wait"), QStringLiteral("finished"),
    QStringLiteral("stopped"),  QStringLiteral("error"),     QStringLiteral("interrupted")};

inline const QString TWITCH_INTERRUPTED_TEXT = QStringLiteral("Velmora wurde während der Live-Aufnahme beendet.");
inline const QString TWITCH_USER_STOP_TEXT = QStringLiteral("Live-Aufnahme wurde vom Benutzer beendet.");

// The canonical "https://www.twitch.tv/<channel>" of a public channel link.
// Throws InvalidArgument with the message of the first rule it breaks.
QString normalize_twitch_channel_url(const QString& value);

struct TwitchProbeResult {
  bool is_live = false;
  std::optional<QString> stream_id = std::nullopt;
  std::optional<QString> title = std::nullopt;
  std::optional<double> started_at = std::nullopt;

  bool operator==(const TwitchProbeResult&) const = default;
};

// The live state the engine's JSON metadata of a channel describes.
TwitchProbeResult probe_result_from_metadata(const QJsonObject& metadata);

struct TwitchSubscription {
  qint64 id = 0;
  QString channel_url;
  QString preferred_quality;
  QString output_directory;
  bool enabled = true;
  bool record_automatically = true;
  bool persistent_follow = true;
  qint64 polling_interval_seconds = 60;
  QString status;
  std::optional<QString> last_error;
  std::optional<QString> active_stream_id;
  std::optional<double> last_checked_at;
  double next_poll_at = 0;
  double created_at = 0;
  double updated_at = 0;
  QString recording_mode = QStringLiteral("video");
  QString video_container = QStringLiteral("mkv");
  QString audio_format = QStringLiteral("mp3");
};

// A newly seen broadcast that a recorder may take up.
struct LiveStreamEvent {
  qint64 subscription_id = 0;
  QString channel_url;
  QString stream_id;
  QString preferred_quality;
  QString output_directory;
  std::optional<QString> title;
  std::optional<double> started_at;
  QString recording_mode = QStringLiteral("video");
  QString video_container = QStringLiteral("mkv");
  QString audio_format = QStringLiteral("mp3");
};

struct PollRecord {
  TwitchSubscription subscription;
  std::optional<LiveStreamEvent> event;
};

struct TwitchRecordingSession {
  qint64 id = 0;
  qint64 subscription_id = 0;
  QString stream_id;
  std::optional<QString> title;
  QString state;
  qint64 attempt_count = 0;
  std::optional<double> next_retry_at;
  qint64 downloaded_bytes = 0;
  std::optional<double> speed_bytes_per_second;
  std::optional<QString> destination;
  std::optional<QString> last_error;
  bool stopped_by_user = false;
  std::optional<double> started_at;
  std::optional<double> ended_at;
  std::optional<double> last_heartbeat_at;
  double created_at = 0;
  double updated_at = 0;
};

// The values of a new subscription besides its link and folder.
struct TwitchSubscriptionOptions {
  QString preferred_quality = QStringLiteral("best");
  QString recording_mode = QStringLiteral("video");
  QString video_container = QStringLiteral("mkv");
  QString audio_format = QStringLiteral("mp3");
  bool enabled = true;
  bool record_automatically = true;
  bool persistent_follow = true;
  qint64 polling_interval_seconds = 60;
};

// A partial edit: an absent field keeps its value.
struct TwitchSubscriptionChanges {
  std::optional<QString> channel_url = std::nullopt;
  std::optional<QString> output_directory = std::nullopt;
  std::optional<QString> preferred_quality = std::nullopt;
  std::optional<QString> recording_mode = std::nullopt;
  std::optional<QString> video_container = std::nullopt;
  std::optional<QString> audio_format = std::nullopt;
  std::optional<bool> enabled = std::nullopt;
  std::optional<bool> record_automatically = std::nullopt;
  std::optional<bool> persistent_follow = std::nullopt;
  std::optional<qint64> polling_interval_seconds = std::nullopt;
};

// The name of an error's kind, for a failure that carries no text.
QString error_kind_name(const std::exception& error);

// Seconds until the next attempt after `attempt_count` attempts: 15, 30, 60,
// 120, 240, then 480 for every later one.
double twitch_retry_delay(qint64 attempt_count);

// Every operation takes an optional `now`; absent means the wall clock.
// Thread-safe: one connection under its re-entrant lock; probes and claims are
// single immediate transactions.
class TwitchSubscriptionStore {
 public:
  explicit TwitchSubscriptionStore(const QString& path);
  ~TwitchSubscriptionStore();
  TwitchSubscriptionStore(const TwitchSubscriptionStore&) = delete;
  TwitchSubscriptionStore& operator=(const TwitchSubscriptionStore&) = delete;

  void close();
  const QString& path() const { return path_; }
  // Runs `work` as one transaction that the store's operations join.
  void transaction(const std::function<void()>& work);

  TwitchSubscription add(const QString& channel_url, const QString& output_directory,
                         const TwitchSubscriptionOptions& options = {}, std::optional<double> now = std::nullopt);
  TwitchSubscription get(qint64 id);
  std::optional<TwitchSubscription> get_by_channel_url(const QString& channel_url);
  std::vector<TwitchSubscription> list(bool enabled_only = false);
  std::vector<TwitchSubscription> due(std::optional<double> now = std::nullopt);
  TwitchSubscription update(qint64 id, const TwitchSubscriptionChanges& changes,
                            std::optional<double> now = std::nullopt);
  void remove(qint64 id);

  PollRecord record_probe(qint64 id, const TwitchProbeResult& result, std::optional<double> now = std::nullopt);
  TwitchSubscription record_error(qint64 id, const QString& message, std::optional<double> now = std::nullopt);

  std::optional<TwitchRecordingSession> latest_recording(qint64 subscription_id,
                                                         const std::optional<QString>& stream_id = std::nullopt);
  TwitchRecordingSession get_recording(qint64 id);
  int recover_interrupted_recordings(std::optional<double> now = std::nullopt);
  std::optional<TwitchRecordingSession> claim_recording_start(const LiveStreamEvent& event,
                                                              std::optional<double> now = std::nullopt);
  TwitchRecordingSession set_recording_state(qint64 id, const QString& state,
                                             const std::optional<QString>& destination = std::nullopt,
                                             const std::optional<QString>& detail = std::nullopt,
                                             std::optional<bool> stopped_by_user = std::nullopt,
                                             std::optional<double> now = std::nullopt);
  TwitchRecordingSession update_recording_progress(qint64 id, qint64 downloaded_bytes, std::optional<double> speed,
                                                   std::optional<double> now = std::nullopt);
  TwitchRecordingSession schedule_recording_retry(qint64 id, const QString& error,
                                                  std::optional<double> now = std::nullopt);
  TwitchRecordingSession stop_recording(qint64 id, std::optional<double> now = std::nullopt);

 private:
  void migrate();
  SqliteConnection& db();

  QString path_;
  std::unique_ptr<SqliteConnection> db_;
};

// What a probe runner gives: a ready result or the engine's metadata.
using TwitchProbeAnswer = std::variant<TwitchProbeResult, QJsonObject>;
using TwitchProbeRunner = std::function<TwitchProbeAnswer(const QString& channel_url)>;

// Polls due subscriptions and reports broadcasts that just went live.
class TwitchMonitor {
 public:
  TwitchMonitor(TwitchSubscriptionStore& store, TwitchProbeRunner runner) : store_(store), runner_(std::move(runner)) {}

  std::vector<LiveStreamEvent> poll_due(std::optional<double> now = std::nullopt);
  // A runner or store failure is stored as the subscription's error and gives none.
  std::optional<LiveStreamEvent> poll_subscription(qint64 id, std::optional<double> now = std::nullopt,
                                                   bool force = false);

 private:
  TwitchSubscriptionStore& store_;
  TwitchProbeRunner runner_;
};

}  // namespace velmora
