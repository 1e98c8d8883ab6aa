/*
 * Declares the records of live recording and the store that reads and writes them in SQLite. A
 * channel is the root: follows, capture requests and recordings point to it by channel_id, and a
 * recording can also carry the id of a follow or a capture request. Records come back as plain
 * structs, so a caller holds a snapshot; changing one does nothing until an id and a settings,
 * changes or update struct go back through the store. The create and update operations return a
 * struct of the same record type, which replaces the caller's older snapshot.
 */
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/sqlite.h"

namespace velmora {

// Durable state of live recording: known channels, the user's follows, one-shot
// capture requests from pasted links and every recording attempt.

inline constexpr int LIVE_STORE_SCHEMA_VERSION = 5;
// Five minutes. LiveFollow and FollowSettings both start from this constant, so a follow created
// with default settings and an unfilled struct agree.
inline constexpr qint64 DEFAULT_POLL_INTERVAL_SECONDS = 300;
// One day: 24 * 3600 = 86400. It is the default length for pause_follow_after_manual_stop, and a
// caller can pass another.
inline constexpr qint64 MANUAL_FOLLOW_PAUSE_SECONDS = 86400;

// A LiveFollow starts as unknown, which keeps "no result yet" apart from a check that found the
// channel offline.
enum class FollowStatus { unknown, offline, live, error };
enum class CaptureStatus { pending, probing, offline, queued, recording, completed, error, cancelled };
enum class RecordingStatus { queued, starting, recording, retry_wait, completed, stopped, error, interrupted };
enum class RecordingSource { follow, one_shot };
enum class RecordingMode { video, audio };

// Stored texts of the enumerations.
QString to_text(FollowStatus value);
QString to_text(CaptureStatus value);
QString to_text(RecordingStatus value);
QString to_text(RecordingSource value);
QString to_text(RecordingMode value);

// Text to enumeration: trimmed and case-folded first; an unknown text fails with
// "{label} must be one of: {choices}".
FollowStatus parse_follow_status(const QString& value);
CaptureStatus parse_capture_status(const QString& value);
RecordingStatus parse_recording_status(const QString& value);
RecordingSource parse_recording_source(const QString& value);
RecordingMode parse_recording_mode(const QString& value);

// Overloaded by enumeration because names such as completed and error occur in both. Scoped
// enumerations do not convert to one another, so a capture status cannot reach the recording rule
// by mistake.
bool is_terminal(CaptureStatus status);
bool is_terminal(RecordingStatus status);

// Free normalisation helpers shared with the migration and the controller.
QString normalize_platform(const QString& value);
// Takes the platform as well, since the form of a key can depend on it. Channels are looked up by
// the pair of platform and key.
QString normalize_channel_key(const QString& platform, const QString& value);
QString normalize_public_url(const QString& value);

struct LiveChannel {
  qint64 id = 0;
  QString platform;
  QString channel_key;
  QString canonical_url;
  // Absent means that no name is known, which differs from a stored empty text.
  std::optional<QString> display_name;
  // Times in these records are doubles, the type of `now`, so fractions of a second survive. Near
  // 1.7e9 seconds a double still resolves steps of well under a microsecond.
  double created_at = 0;
  double updated_at = 0;
};

// The text fields start empty here, whereas FollowSettings supplies usable defaults such as "best"
// and "mkv". A default-constructed LiveFollow is therefore a blank to be filled from a row, not a
// template for a new follow.
struct LiveFollow {
  qint64 id = 0;
  qint64 channel_id = 0;
  // Neither FollowSettings nor FollowChanges has this field, so it cannot be set through
  // create_follow or update_follow. reorder_follows is the operation that accepts an order.
  qint64 priority = 0;
  bool enabled = true;
  bool auto_record = true;
  qint64 poll_interval_seconds = DEFAULT_POLL_INTERVAL_SECONDS;
  FollowStatus status = FollowStatus::unknown;
  // Not optional, unlike last_checked_at. The default of zero is the epoch, which a present-day
  // clock has long passed.
  double next_check_at = 0;
  std::optional<double> last_checked_at;
  std::optional<QString> last_error;
  std::optional<QString> active_stream_id;
  QString preferred_quality;
  QString output_directory;
  RecordingMode recording_mode = RecordingMode::video;
  QString video_container;
  QString audio_format;
  // Text rather than RecordingMode because it needs a value beyond video and audio: "inherit", the
  // default in FollowSettings.
  QString recording_mode_override;
  QString format_or_quality_override;
  std::optional<double> last_recording_at;
  // Optional because a follow need not be paused. The stream id beside it ties the pause to the
  // broadcast that was stopped, so both belong to the same pause and should be read together.
  std::optional<double> manual_pause_until;
  std::optional<QString> manual_pause_stream_id;
  double created_at = 0;
  double updated_at = 0;
};

// Carries its own quality, folder, mode and formats, so a one-shot capture works for a channel
// that has no follow.
struct LiveCaptureRequest {
  qint64 id = 0;
  qint64 channel_id = 0;
  // Kept apart from the channel's canonical_url, so the link of this request and the address of
  // the channel can differ.
  QString requested_url;
  CaptureStatus status = CaptureStatus::pending;
  QString preferred_quality;
  QString output_directory;
  RecordingMode recording_mode = RecordingMode::video;
  QString video_container;
  QString audio_format;
  std::optional<QString> stream_id;
  std::optional<QString> last_error;
  std::optional<double> completed_at;
  double created_at = 0;
  double updated_at = 0;
};

struct LiveRecording {
  qint64 id = 0;
  qint64 channel_id = 0;
  QString stream_id;
  RecordingSource source = RecordingSource::follow;
  // Both origin ids are optional and separate from source, so code must test the id before using
  // it instead of relying on source alone.
  std::optional<qint64> follow_id;
  std::optional<qint64> capture_request_id;
  std::optional<QString> title;
  RecordingStatus status = RecordingStatus::queued;
  qint64 attempt_count = 0;
  std::optional<double> next_retry_at;
  // 64 bits wide because a long broadcast can pass 2 GiB, where a signed 32-bit count would
  // overflow.
  qint64 downloaded_bytes = 0;
  // Absent means that no speed is known; zero is a value of its own.
  std::optional<double> speed_bytes_per_second;
  std::optional<QString> destination;
  std::optional<QString> last_error;
  std::optional<double> started_at;
  std::optional<double> ended_at;
  std::optional<double> last_heartbeat_at;
  double created_at = 0;
  double updated_at = 0;
};

// Settings of a new follow besides its channel and output folder.
struct FollowSettings {
  QString preferred_quality = QStringLiteral("best");
  qint64 poll_interval_seconds = DEFAULT_POLL_INTERVAL_SECONDS;
  bool enabled = true;
  bool auto_record = true;
  RecordingMode recording_mode = RecordingMode::video;
  QString video_container = QStringLiteral("mkv");
  QString audio_format = QStringLiteral("mp3");
  // Both overrides start as "inherit", so a new follow states no mode or format of its own there
  // until the caller sets one.
  QString recording_mode_override = QStringLiteral("inherit");
  QString format_or_quality_override = QStringLiteral("inherit");
};

// A partial edit of a follow: an absent field keeps the stored value.
struct FollowChanges {
  // Being optional separates "leave alone" from "switch off": FollowChanges{.enabled = false}
  // disables a follow and leaves auto_record and the rest absent. The fields here match ones that
  // LiveFollow holds as plain values, so no extra way to clear a field is needed.
  std::optional<bool> enabled = std::nullopt;
  std::optional<bool> auto_record = std::nullopt;
  std::optional<qint64> poll_interval_seconds = std::nullopt;
  std::optional<QString> preferred_quality = std::nullopt;
  std::optional<QString> output_directory = std::nullopt;
  std::optional<RecordingMode> recording_mode = std::nullopt;
  std::optional<QString> video_container = std::nullopt;
  std::optional<QString> audio_format = std::nullopt;
  std::optional<QString> recording_mode_override = std::nullopt;
  std::optional<QString> format_or_quality_override = std::nullopt;
};

// The part of FollowSettings that makes sense without polling, with the same defaults.
struct CaptureSettings {
  QString preferred_quality = QStringLiteral("best");
  RecordingMode recording_mode = RecordingMode::video;
  QString video_container = QStringLiteral("mkv");
  QString audio_format = QStringLiteral("mp3");
};

// One write of a recording's state; see LiveStore::update_recording.
struct RecordingUpdate {
  // Not optional, unlike the fields below. An update meant to report just new bytes must still
  // carry the current status, or it asks for the default, queued.
  RecordingStatus status = RecordingStatus::queued;
  std::optional<qint64> downloaded_bytes = std::nullopt;
  std::optional<double> speed_bytes_per_second = std::nullopt;
  std::optional<QString> destination = std::nullopt;
  std::optional<QString> error = std::nullopt;
  std::optional<double> next_retry_at = std::nullopt;
};

// Every operation takes an optional `now` (seconds since the epoch); absent
// means the current wall-clock time. Validation happens before anything is
// written; each write is one transaction. Thread-safe: one connection shared
// under the connection's re-entrant lock.
class LiveStore {
 public:
  explicit LiveStore(const QString& path);
  ~LiveStore();
  // The store solely owns its connection. Deleting the copies also leaves it without move
  // operations, so share it by reference or pointer.
  LiveStore(const LiveStore&) = delete;
  LiveStore& operator=(const LiveStore&) = delete;

  void close();
  // Returns a reference into the store, valid while the store exists.
  const QString& path() const { return path_; }

  // An absent result separates a missing key from one stored with an empty value.
  std::optional<QString> get_meta(const QString& key);
  void set_meta(const QString& key, const QString& value, std::optional<double> now = std::nullopt);
  // Runs `work` as one transaction: the store operations it calls join it, and
  // any exception rolls all of them back.
  void transaction(const std::function<void()>& work);

  // Channels.
  LiveChannel upsert_channel(const QString& platform, const QString& channel_key, const QString& canonical_url,
                             const std::optional<QString>& display_name = std::nullopt,
                             std::optional<double> now = std::nullopt);
  // The get operations return a plain struct and so have no value for "not found"; where a row may
  // be missing, use the find operations, which return an optional.
  LiveChannel get_channel(qint64 id);
  std::optional<LiveChannel> find_channel(const QString& platform, const QString& channel_key);
  std::vector<LiveChannel> list_channels(const std::optional<QString>& platform = std::nullopt);
  LiveChannel update_channel(qint64 id, const std::optional<QString>& canonical_url = std::nullopt,
                             const std::optional<QString>& display_name = std::nullopt,
                             std::optional<double> now = std::nullopt);
  bool delete_channel(qint64 id);

  // Follows.
  LiveFollow create_follow(qint64 channel_id, const QString& output_directory, const FollowSettings& settings = {},
                           std::optional<double> now = std::nullopt);
  LiveFollow get_follow(qint64 id);
  // Returns at most one follow, so callers may treat the channel as the follow's key.
  std::optional<LiveFollow> find_follow_for_channel(qint64 channel_id);
  std::vector<LiveFollow> list_follows(bool enabled_only = false);
  std::vector<LiveFollow> due_follows(std::optional<double> now = std::nullopt,
                                      std::optional<qint64> limit = std::nullopt);
  // The position in follow_ids carries the order, so the caller passes a sequence of ids and not
  // priority numbers.
  std::vector<LiveFollow> reorder_follows(const std::vector<qint64>& follow_ids,
                                          std::optional<double> now = std::nullopt);
  LiveFollow update_follow(qint64 id, const FollowChanges& changes, std::optional<double> now = std::nullopt);
  LiveFollow record_follow_check(qint64 id, FollowStatus status, const std::optional<QString>& stream_id = std::nullopt,
                                 const std::optional<QString>& error = std::nullopt,
                                 std::optional<double> now = std::nullopt);
  LiveFollow pause_follow_after_manual_stop(qint64 id, const QString& stream_id,
                                            qint64 pause_seconds = MANUAL_FOLLOW_PAUSE_SECONDS,
                                            std::optional<double> now = std::nullopt);
  LiveFollow clear_follow_manual_pause(qint64 id, std::optional<double> now = std::nullopt);
  bool delete_follow(qint64 id);

  // Capture requests.
  LiveCaptureRequest create_capture_request(qint64 channel_id, const QString& requested_url,
                                            const QString& output_directory, const CaptureSettings& settings = {},
                                            std::optional<double> now = std::nullopt);
  LiveCaptureRequest get_capture_request(qint64 id);
  // The channel filter comes first, so active requests across channels need (std::nullopt, true).
  // A lone `true` would compile as channel id 1, because bool converts to the optional integer.
  // list_recordings has the same shape.
  std::vector<LiveCaptureRequest> list_capture_requests(std::optional<qint64> channel_id = std::nullopt,
                                                        bool active_only = false);
  LiveCaptureRequest update_capture_request(qint64 id, CaptureStatus status,
                                            const std::optional<QString>& stream_id = std::nullopt,
                                            const std::optional<QString>& error = std::nullopt,
                                            std::optional<double> now = std::nullopt);
  bool delete_capture_request(qint64 id);
  bool delete_transient_capture(qint64 id);
  int clear_transient_captures();

  // Recordings.
  LiveRecording create_recording(qint64 channel_id, const QString& stream_id, RecordingSource source,
                                 std::optional<qint64> follow_id = std::nullopt,
                                 std::optional<qint64> capture_request_id = std::nullopt,
                                 const std::optional<QString>& title = std::nullopt,
                                 std::optional<double> now = std::nullopt);
  LiveRecording get_recording(qint64 id);
  std::optional<LiveRecording> find_recording(qint64 channel_id, const QString& stream_id);
  // Uses the same pair of channel and stream as find_recording but asks for an active attempt, so
  // a finished one need not stand in the way of a new one.
  std::optional<LiveRecording> find_active_recording(qint64 channel_id, const QString& stream_id);
  std::vector<LiveRecording> list_recordings(std::optional<qint64> channel_id = std::nullopt, bool active_only = false);
  LiveRecording update_recording(qint64 id, const RecordingUpdate& update, std::optional<double> now = std::nullopt);
  bool delete_recording(qint64 id);

 private:
  void migrate();
  // Not const, which is why the reading operations of the store are not const either.
  SqliteConnection& db();

  QString path_;
  // Held by pointer, so the connection can end before the store object does.
  std::unique_ptr<SqliteConnection> db_;
};

}  // namespace velmora
