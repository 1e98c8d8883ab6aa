/*
 * Keeps channels, follows, capture requests and recordings in one SQLite database and hands them
 * out as plain structs. Opening brings the schema up to date while foreign keys are off and then
 * switches them on, since the deletes rely on cascades. A typical write validates and normalises
 * its input, takes the connection lock, checks that the row exists, changes it in a transaction
 * and reads it back, so the caller gets what was really stored. Enum values pass through one set
 * of text tables in both directions. Times are seconds since the epoch and can be passed in,
 * otherwise the system clock is used. Invalid input throws InvalidArgument and an unknown id in a
 * get or update throws NotFound, while finds return nothing and deletes return false.
 */
#include "live/live_store.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <array>
#include <cmath>

#include "base/download_layout.h"
#include "base/errors.h"
#include "base/text.h"

namespace velmora {
namespace {

// ---------------------------------------------------------------- enumerations

template <typename E, size_t N>
struct EnumTable {
  // Names the kind of value in the error that parse() throws, as in "follow status must be one of:
  // ...".
  const char* label;
  // N has to equal the number of entries written below; spare slots would hold a null text.
  std::array<std::pair<E, const char*>, N> entries;

  // A value missing from the table gives an empty text, which the CHECK constraints on the status
  // columns refuse. A new enum value therefore needs an entry here and in the schema.
  QString text(E value) const {
    for (const auto& [v, t] : entries) {
      if (v == value) return QString::fromLatin1(t);
    }
    return QString();
  }

  // Tries the exact text, then a trimmed and case-folded one, so " Live " still gives
  // FollowStatus::live. Anything else throws with the list of choices. The row readers use this as
  // well, so a stored text outside the table makes reading that row fail.
  E parse(const QString& raw) const {
    // Stored rows hold the exact text: skip the folding for them.
    for (const auto& [v, t] : entries) {
      if (raw == QLatin1String(t)) return v;
    }
    const QString folded = case_fold(raw.trimmed());
    QStringList choices;
    for (const auto& [v, t] : entries) {
      if (folded == QLatin1String(t)) return v;
      choices << QString::fromLatin1(t);
    }
    throw InvalidArgument(QStringLiteral("%1 must be one of: %2").arg(QLatin1String(label), choices.join(u", ")));
  }
};

// The texts in these tables are the stored form. They are repeated in the CHECK constraints and in
// literal queries further down, so renaming one means changing those places and converting
// existing rows.
const EnumTable<FollowStatus, 4> FOLLOW_STATUS{"follow status",
                                               {{{FollowStatus::unknown, "unknown"},
                                                 {FollowStatus::offline, "offline"},
                                                 {FollowStatus::live, "live"},
                                                 {FollowStatus::error, "error"}}}};
const EnumTable<CaptureStatus, 8> CAPTURE_STATUS{"capture status",
                                                 {{{CaptureStatus::pending, "pending"},
                                                   {CaptureStatus::probing, "probing"},
                                                   {CaptureStatus::offline, "offline"},
                                                   {CaptureStatus::queued, "queued"},
                                                   {CaptureStatus::recording, "recording"},
                                                   {CaptureStatus::completed, "completed"},
                                                   {CaptureStatus::error, "error"},
                                                   {CaptureStatus::cancelled, "cancelled"}}}};
const EnumTable<RecordingStatus, 8> RECORDING_STATUS{"recording status",
                                                     {{{RecordingStatus::queued, "queued"},
                                                       {RecordingStatus::starting, "starting"},
                                                       {RecordingStatus::recording, "recording"},
                                                       {RecordingStatus::retry_wait, "retry_wait"},
                                                       {RecordingStatus::completed, "completed"},
                                                       {RecordingStatus::stopped, "stopped"},
                                                       {RecordingStatus::error, "error"},
                                                       {RecordingStatus::interrupted, "interrupted"}}}};
const EnumTable<RecordingSource, 2> RECORDING_SOURCE{
    "recording source", {{{RecordingSource::follow, "follow"}, {RecordingSource::one_shot, "one_shot"}}}};
const EnumTable<RecordingMode, 2> RECORDING_MODE{"recording mode",
                                                 {{{RecordingMode::video, "video"}, {RecordingMode::audio, "audio"}}}};

// ---------------------------------------------------------------- validation

double resolve_now(std::optional<double> now) {
  // Dividing the milliseconds keeps the fraction, so two calls within the same second can still be
  // told apart.
  if (!now) return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
  // NaN and infinity are refused because such a time would break comparisons like next_check_at <=
  // ? and every sum built on it.
  if (!std::isfinite(*now)) throw InvalidArgument(QStringLiteral("now must be a numeric timestamp"));
  return *now;
}

// Stops zero and negative ids before they reach SQL, so a struct whose id was never filled in
// gives InvalidArgument and not a misleading NotFound.
void require_id(qint64 id) {
  if (id <= 0) throw InvalidArgument(QStringLiteral("id must be a positive integer"));
}

// record_follow_check adds this interval to the current time; with zero the follow would be due
// again immediately after each check.
void require_interval(qint64 seconds) {
  if (seconds <= 0) throw InvalidArgument(QStringLiteral("poll_interval_seconds must be a positive integer"));
}

// Callers trim first, so this finds breaks and null characters inside the text; a line break at
// the end of pasted input has already been removed.
bool has_control_break(const QString& value) {
  return value.contains(u'\r') || value.contains(u'\n') || value.contains(QChar(u'\0'));
}

// Returns the trimmed text, and text that is blank after trimming throws with the label in the
// message. The normalisers below build on this, so what they store has no outer spaces.
QString required_text(const QString& value, const char* label) {
  const QString trimmed = value.trimmed();
  if (trimmed.isEmpty()) throw InvalidArgument(QStringLiteral("%1 is required").arg(QLatin1String(label)));
  return trimmed;
}

// Absent and blank input both come back as nothing and reach the database as NULL. Queries using
// COALESCE then keep the old value, while plain assignments clear it.
std::optional<QString> optional_trimmed(const std::optional<QString>& value) {
  if (!value) return std::nullopt;
  const QString trimmed = value->trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  return trimmed;
}

// Any non-blank quality is accepted here; only the per-follow override is held against a fixed
// list, in normalize_overrides.
QString normalize_quality(const QString& value) {
  return case_fold(required_text(value, "preferred_quality"));
}

// Unlike the neighbouring settings this is not case-folded, because paths can be case-sensitive.
QString normalize_output_directory(const QString& value) {
  return expand_home(required_text(value, "output_directory"));
}

QString normalize_container(const QString& value) {
  return case_fold(required_text(value, "video_container"));
}

QString normalize_audio_format(const QString& value) {
  return case_fold(required_text(value, "audio_format"));
}

// Gives (mode override, format-or-quality override) after checking that they fit together.
std::pair<QString, QString> normalize_overrides(const QString& mode_raw, const QString& value_raw) {
  // Blank input for either part means "inherit", so callers may pass empty strings for an override
  // that is not set.
  QString mode = case_fold(mode_raw.trimmed());
  if (mode.isEmpty()) mode = QStringLiteral("inherit");
  QString value = case_fold(value_raw.trimmed());
  if (value.isEmpty()) value = QStringLiteral("inherit");
  if (mode != u"inherit" && mode != u"video" && mode != u"audio") {
    throw InvalidArgument(QStringLiteral("recording mode override must be inherit, video or audio"));
  }
  // A format or quality has no meaning until the mode is fixed, so it is dropped without a check:
  // "inherit" with "mp3" gives "inherit" twice.
  if (mode == u"inherit") return {mode, QStringLiteral("inherit")};
  // Audio takes a file format and video a resolution, which is why "audio" with "720p" and "video"
  // with "mp3" both throw.
  if (mode == u"audio") {
    static const QSet<QString> audio{QStringLiteral("mp3"), QStringLiteral("flac"), QStringLiteral("wav"),
                                     QStringLiteral("inherit")};
    if (!audio.contains(value))
      throw InvalidArgument(QStringLiteral("audio override must be inherit, mp3, flac or wav"));
    return {mode, value};
  }
  // Only "video" can still be the mode at this point.
  static const QSet<QString> video{QStringLiteral("max"),    QStringLiteral("4320p"), QStringLiteral("2160p"),
                                   QStringLiteral("1440p"),  QStringLiteral("1080p"), QStringLiteral("720p"),
                                   QStringLiteral("480p"),   QStringLiteral("360p"),  QStringLiteral("240p"),
                                   QStringLiteral("inherit")};
  if (!video.contains(value)) throw InvalidArgument(QStringLiteral("video override contains an unsupported quality"));
  return {mode, value};
}

// These overloads turn a missing optional into SQL NULL and not into an empty text or a zero,
// which the COALESCE and IS NULL tests in the queries depend on.
SqlValue opt(const std::optional<QString>& value) {
  if (!value) return SqlNull{};
  return *value;
}
SqlValue opt(const std::optional<double>& value) {
  if (!value) return SqlNull{};
  return *value;
}
SqlValue opt(const std::optional<qint64>& value) {
  if (!value) return SqlNull{};
  return *value;
}

// ---------------------------------------------------------------- rows

LiveChannel channel_from(const SqlRow& r) {
  // Columns are read by name, so their order does not matter. That counts for older databases,
  // where added columns sit at the end of the table.
  LiveChannel c;
  c.id = r.integer(QStringLiteral("id"));
  c.platform = r.text(QStringLiteral("platform"));
  c.channel_key = r.text(QStringLiteral("channel_key"));
  c.canonical_url = r.text(QStringLiteral("canonical_url"));
  c.display_name = r.optional_text(QStringLiteral("display_name"));
  c.created_at = r.real(QStringLiteral("created_at"));
  c.updated_at = r.real(QStringLiteral("updated_at"));
  return c;
}

// Nullable columns go through the optional_ readers so that NULL stays distinct from zero: a
// missing last_checked_at means the follow has no recorded check, not a check at time 0.
LiveFollow follow_from(const SqlRow& r) {
  LiveFollow f;
  f.id = r.integer(QStringLiteral("id"));
  f.channel_id = r.integer(QStringLiteral("channel_id"));
  f.priority = r.integer(QStringLiteral("priority"));
  // SQLite has no boolean type; create_follow and update_follow write these flags as 0 or 1.
  f.enabled = r.integer(QStringLiteral("enabled")) != 0;
  f.auto_record = r.integer(QStringLiteral("auto_record")) != 0;
  f.poll_interval_seconds = r.integer(QStringLiteral("poll_interval_seconds"));
  f.status = FOLLOW_STATUS.parse(r.text(QStringLiteral("status")));
  f.next_check_at = r.real(QStringLiteral("next_check_at"));
  f.last_checked_at = r.optional_real(QStringLiteral("last_checked_at"));
  f.last_error = r.optional_text(QStringLiteral("last_error"));
  f.active_stream_id = r.optional_text(QStringLiteral("active_stream_id"));
  f.preferred_quality = r.text(QStringLiteral("preferred_quality"));
  f.output_directory = r.text(QStringLiteral("output_directory"));
  f.recording_mode = RECORDING_MODE.parse(r.text(QStringLiteral("recording_mode")));
  f.video_container = r.text(QStringLiteral("video_container"));
  f.audio_format = r.text(QStringLiteral("audio_format"));
  f.recording_mode_override = r.text(QStringLiteral("recording_mode_override"), QStringLiteral("inherit"));
  f.format_or_quality_override = r.text(QStringLiteral("format_or_quality_override"), QStringLiteral("inherit"));
  f.last_recording_at = r.optional_real(QStringLiteral("last_recording_at"));
  f.manual_pause_until = r.optional_real(QStringLiteral("manual_pause_until"));
  f.manual_pause_stream_id = r.optional_text(QStringLiteral("manual_pause_stream_id"));
  f.created_at = r.real(QStringLiteral("created_at"));
  f.updated_at = r.real(QStringLiteral("updated_at"));
  return f;
}

// completed_at is set as long as the status is terminal, because update_capture_request writes
// both in one statement.
LiveCaptureRequest capture_from(const SqlRow& r) {
  LiveCaptureRequest c;
  c.id = r.integer(QStringLiteral("id"));
  c.channel_id = r.integer(QStringLiteral("channel_id"));
  c.requested_url = r.text(QStringLiteral("requested_url"));
  c.status = CAPTURE_STATUS.parse(r.text(QStringLiteral("status")));
  c.preferred_quality = r.text(QStringLiteral("preferred_quality"));
  c.output_directory = r.text(QStringLiteral("output_directory"));
  c.recording_mode = RECORDING_MODE.parse(r.text(QStringLiteral("recording_mode")));
  c.video_container = r.text(QStringLiteral("video_container"));
  c.audio_format = r.text(QStringLiteral("audio_format"));
  c.stream_id = r.optional_text(QStringLiteral("stream_id"));
  c.last_error = r.optional_text(QStringLiteral("last_error"));
  c.completed_at = r.optional_real(QStringLiteral("completed_at"));
  c.created_at = r.real(QStringLiteral("created_at"));
  c.updated_at = r.real(QStringLiteral("updated_at"));
  return c;
}

LiveRecording recording_from(const SqlRow& r) {
  LiveRecording x;
  x.id = r.integer(QStringLiteral("id"));
  x.channel_id = r.integer(QStringLiteral("channel_id"));
  x.stream_id = r.text(QStringLiteral("stream_id"));
  x.source = RECORDING_SOURCE.parse(r.text(QStringLiteral("source")));
  // Both owner ids can be missing: deleting the follow or the capture request sets its column to
  // NULL and keeps the recording. The source column still tells which kind of owner started it.
  x.follow_id = r.optional_integer(QStringLiteral("follow_id"));
  x.capture_request_id = r.optional_integer(QStringLiteral("capture_request_id"));
  x.title = r.optional_text(QStringLiteral("title"));
  x.status = RECORDING_STATUS.parse(r.text(QStringLiteral("status")));
  x.attempt_count = r.integer(QStringLiteral("attempt_count"));
  x.next_retry_at = r.optional_real(QStringLiteral("next_retry_at"));
  x.downloaded_bytes = r.integer(QStringLiteral("downloaded_bytes"));
  x.speed_bytes_per_second = r.optional_real(QStringLiteral("speed_bytes_per_second"));
  x.destination = r.optional_text(QStringLiteral("destination"));
  x.last_error = r.optional_text(QStringLiteral("last_error"));
  x.started_at = r.optional_real(QStringLiteral("started_at"));
  x.ended_at = r.optional_real(QStringLiteral("ended_at"));
  x.last_heartbeat_at = r.optional_real(QStringLiteral("last_heartbeat_at"));
  x.created_at = r.real(QStringLiteral("created_at"));
  x.updated_at = r.real(QStringLiteral("updated_at"));
  return x;
}

// ---------------------------------------------------------------- schema

const QString RECORDINGS_TABLE_SQL = QStringLiteral(R"(CREATE TABLE IF NOT EXISTS live_recordings (
  id INTEGER PRIMARY KEY,
  channel_id INTEGER NOT NULL REFERENCES live_channels(id) ON DELETE CASCADE,
  stream_id TEXT NOT NULL,
  source TEXT NOT NULL CHECK (source IN ('follow', 'one_shot')),
  follow_id INTEGER REFERENCES live_follows(id) ON DELETE SET NULL,
  capture_request_id INTEGER REFERENCES live_capture_requests(id) ON DELETE SET NULL,
  title TEXT,
  status TEXT NOT NULL DEFAULT 'queued' CHECK (status IN ('queued', 'starting', 'recording', 'retry_wait',
    'completed', 'stopped', 'error', 'interrupted')),
  attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),
  next_retry_at REAL,
  downloaded_bytes INTEGER NOT NULL DEFAULT 0 CHECK (downloaded_bytes >= 0),
  speed_bytes_per_second REAL CHECK (speed_bytes_per_second IS NULL OR speed_bytes_per_second >= 0),
  destination TEXT,
  last_error TEXT,
  started_at REAL,
  ended_at REAL,
  last_heartbeat_at REAL,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL
))");

// Runs at every opening. IF NOT EXISTS creates missing tables but leaves older ones as they are,
// so a new column also needs an entry in migrate(). The version row is inserted only when absent:
// a new database starts at '1' and gets the current number at the end of migrate(), while an
// existing one keeps its number for the comparison there. Deleting a channel removes its
// dependants; deleting a follow or request leaves its recordings without an owner.
const QString SCHEMA_SQL = QStringLiteral(R"(
CREATE TABLE IF NOT EXISTS live_channels (
  id INTEGER PRIMARY KEY,
  platform TEXT NOT NULL,
  channel_key TEXT NOT NULL,
  canonical_url TEXT NOT NULL,
  display_name TEXT,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  UNIQUE (platform, channel_key)
);
CREATE TABLE IF NOT EXISTS live_follows (
  id INTEGER PRIMARY KEY,
  channel_id INTEGER NOT NULL UNIQUE REFERENCES live_channels(id) ON DELETE CASCADE,
  priority INTEGER NOT NULL DEFAULT 0 CHECK (priority >= 0),
  enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
  auto_record INTEGER NOT NULL DEFAULT 1 CHECK (auto_record IN (0, 1)),
  poll_interval_seconds INTEGER NOT NULL DEFAULT 300 CHECK (poll_interval_seconds > 0),
  status TEXT NOT NULL DEFAULT 'unknown' CHECK (status IN ('unknown', 'offline', 'live', 'error')),
  next_check_at REAL NOT NULL,
  last_checked_at REAL,
  last_error TEXT,
  active_stream_id TEXT,
  preferred_quality TEXT NOT NULL,
  output_directory TEXT NOT NULL,
  recording_mode TEXT NOT NULL CHECK (recording_mode IN ('video', 'audio')),
  video_container TEXT NOT NULL,
  audio_format TEXT NOT NULL,
  recording_mode_override TEXT NOT NULL DEFAULT 'inherit'
    CHECK (recording_mode_override IN ('inherit', 'video', 'audio')),
  format_or_quality_override TEXT NOT NULL DEFAULT 'inherit',
  last_recording_at REAL,
  manual_pause_until REAL,
  manual_pause_stream_id TEXT,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_live_follows_due ON live_follows (enabled, next_check_at, id);
CREATE TABLE IF NOT EXISTS live_capture_requests (
  id INTEGER PRIMARY KEY,
  channel_id INTEGER NOT NULL REFERENCES live_channels(id) ON DELETE CASCADE,
  requested_url TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'probing', 'offline', 'queued', 'recording',
    'completed', 'error', 'cancelled')),
  preferred_quality TEXT NOT NULL,
  output_directory TEXT NOT NULL,
  recording_mode TEXT NOT NULL CHECK (recording_mode IN ('video', 'audio')),
  video_container TEXT NOT NULL,
  audio_format TEXT NOT NULL,
  stream_id TEXT,
  last_error TEXT,
  completed_at REAL,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_live_capture_requests_active ON live_capture_requests (channel_id, status, id);
)") + RECORDINGS_TABLE_SQL +
                           QStringLiteral(R"(;
CREATE INDEX IF NOT EXISTS idx_live_recordings_active ON live_recordings (status, next_retry_at, id);
CREATE TABLE IF NOT EXISTS live_store_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
INSERT OR IGNORE INTO live_store_meta (key, value) VALUES ('schema_version', '1');
)");

// migrate() recognises a user's stop by finding exactly this text in last_error. It has the same
// words as runtime_text::STOPPED_BY_USER, and rows already stored with it would no longer match if
// it changed.
const QString STOPPED_BY_USER = QStringLiteral("Stopped by user");

// SQLite puts the basic result code in the low byte of an extended one: 2067 for a unique
// violation gives 2067 & 0xff = 19. Code 19 also covers CHECK, NOT NULL and foreign key failures,
// so the message has to name UNIQUE as well.
bool is_unique_violation(const SqliteError& error) {
  return (error.code() & 0xff) == 19 /* SQLITE_CONSTRAINT */ && error.message().contains(QStringLiteral("UNIQUE"));
}

}  // namespace

// ---------------------------------------------------------------- free functions

QString to_text(FollowStatus value) {
  // The overloads differ only in their table, and the result is the exact text stored in the
  // status, source and mode columns.
  return FOLLOW_STATUS.text(value);
}
QString to_text(CaptureStatus value) {
  return CAPTURE_STATUS.text(value);
}
QString to_text(RecordingStatus value) {
  return RECORDING_STATUS.text(value);
}
QString to_text(RecordingSource value) {
  return RECORDING_SOURCE.text(value);
}
QString to_text(RecordingMode value) {
  return RECORDING_MODE.text(value);
}

// Like the other parse functions here, this ignores case and outer spaces and throws
// InvalidArgument for an unknown text.
FollowStatus parse_follow_status(const QString& value) {
  return FOLLOW_STATUS.parse(value);
}
CaptureStatus parse_capture_status(const QString& value) {
  return CAPTURE_STATUS.parse(value);
}
RecordingStatus parse_recording_status(const QString& value) {
  return RECORDING_STATUS.parse(value);
}
RecordingSource parse_recording_source(const QString& value) {
  return RECORDING_SOURCE.parse(value);
}
RecordingMode parse_recording_mode(const QString& value) {
  return RECORDING_MODE.parse(value);
}

// Decides whether update_capture_request sets completed_at. list_capture_requests spells out the
// same four statuses in SQL, so both have to change together.
bool is_terminal(CaptureStatus status) {
  return status == CaptureStatus::offline || status == CaptureStatus::completed || status == CaptureStatus::error ||
         status == CaptureStatus::cancelled;
}

// An interrupted recording counts as unfinished: it gets no ended_at, and find_active_recording
// still returns it. The SQL of the active queries repeats these three statuses and has to stay in
// step.
bool is_terminal(RecordingStatus status) {
  return status == RecordingStatus::completed || status == RecordingStatus::stopped || status == RecordingStatus::error;
}

// Normalising an already normalised name changes nothing, so methods can pass their result on to
// others that normalise again.
QString normalize_platform(const QString& value) {
  const QString folded = case_fold(required_text(value, "platform"));
  // The text is folded before this, so lower case is enough. One letter or digit and up to 63
  // further characters allow 64 in total.
  static const QRegularExpression pattern(QStringLiteral("^[a-z0-9][a-z0-9_-]{0,63}$"));
  if (!pattern.match(folded).hasMatch()) {
    throw InvalidArgument(QStringLiteral("platform must contain only letters, digits, underscores or hyphens"));
  }
  return folded;
}

// Saving and looking up a channel both go through here. Otherwise UNIQUE (platform, channel_key)
// would accept "Foo" and "foo" as two channels on a platform where they are the same one.
QString normalize_channel_key(const QString& platform, const QString& value) {
  const QString key = required_text(value, "channel_key");
  if (has_control_break(key)) throw InvalidArgument(QStringLiteral("channel_key contains invalid control characters"));
  // Platforms outside this set keep the key as written, apart from outer spaces, so a newly
  // supported one is case-sensitive until it is added here.
  static const QSet<QString> folded_platforms{QStringLiteral("twitch"), QStringLiteral("tiktok"),
                                              QStringLiteral("instagram"), QStringLiteral("facebook"),
                                              QStringLiteral("kick")};
  // YouTube channel ids are case-sensitive; the other platforms' names are not.
  if (folded_platforms.contains(normalize_platform(platform))) return case_fold(key);
  return key;
}

// Gives one spelling for equivalent addresses: the scheme in lower case, no fragment and no
// trailing slashes on the path. A path "/live/" with query "a=1" and a fragment ends as
// "/live?a=1". Host and query keep their case. Nothing is contacted; this looks at the text alone.
QString normalize_public_url(const QString& value) {
  const QString url = required_text(value, "URL");
  if (has_control_break(url)) throw InvalidArgument(QStringLiteral("Live URL contains invalid control characters"));
  // The groups are scheme, authority, path, query and fragment. Nearly all of them may be absent,
  // so a match says little about validity, and the tests below do the real checking. Group 5 is
  // not read, which is how the fragment gets dropped.
  static const QRegularExpression split(
      QStringLiteral("^(?:([A-Za-z][A-Za-z0-9+.\\-]*):)?(?://([^/?#]*))?([^?#]*)(?:\\?([^#]*))?(?:#(.*))?$"),
      QRegularExpression::DotMatchesEverythingOption);
  const auto m = split.match(url);
  const QString invalid = QStringLiteral("Enter a valid public URL");
  if (!m.hasMatch()) throw InvalidArgument(invalid);
  const QString scheme = case_fold(m.captured(1));
  const QString authority = m.captured(2);
  QString path = m.captured(3);
  const QString query = m.captured(4);

  // Authority: [userinfo@]host[:port], the host possibly a bracketed IPv6 address.
  const qsizetype at = authority.lastIndexOf(u'@');
  // Everything up to the last @ is user information, even when it is empty, and its presence alone
  // gets the URL refused further down. Host and port are still taken apart first, so a malformed
  // one is reported as an invalid URL.
  const bool has_userinfo = at >= 0;
  QString host_port = has_userinfo ? authority.mid(at + 1) : authority;
  QString host = host_port;
  QString port_text;
  // Inside brackets the colons belong to the host, so a port can only follow the closing one:
  // "]:8080" gives port text "8080", while "]x" is invalid.
  if (host_port.startsWith(u'[')) {
    const qsizetype close = host_port.indexOf(u']');
    if (close < 0) throw InvalidArgument(invalid);
    host = host_port.left(close + 1);
    const QString rest = host_port.mid(close + 1);
    if (!rest.isEmpty()) {
      if (!rest.startsWith(u':')) throw InvalidArgument(invalid);
      port_text = rest.mid(1);
    }
  } else {
    // A bracket that does not open the host is an error and not part of a name.
    if (host_port.contains(u'[') || host_port.contains(u']')) throw InvalidArgument(invalid);
    // Splitting at the first colon leaves a second one in the port text: "host:1:2" gives "1:2",
    // which the digit test rejects.
    const qsizetype colon = host_port.indexOf(u':');
    if (colon >= 0) {
      host = host_port.left(colon);
      port_text = host_port.mid(colon + 1);
    }
  }
  std::optional<qint64> port;
  // A colon with nothing behind it counts as no port at all, so "host:" passes.
  if (!port_text.isEmpty()) {
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    if (!digits.match(port_text).hasMatch()) throw InvalidArgument(invalid);
    bool ok = false;
    const qint64 number = port_text.toLongLong(&ok);
    // A number too large for qint64 becomes 0, so the range test below rejects it like any other
    // port outside 1 to 65535.
    port = ok ? number : 0;
  }
  // Text without a scheme fails here too, because the first group is then empty. So does a scheme
  // with no host behind it.
  if ((scheme != u"http" && scheme != u"https") || host.isEmpty()) {
    throw InvalidArgument(QStringLiteral("Live URLs must start with http:// or https://"));
  }
  // Because user information is refused here, the authority can be copied into the result
  // unchanged below.
  if (has_userinfo || (port && (*port < 1 || *port > 65535))) {
    throw InvalidArgument(QStringLiteral("Live URLs must not contain credentials or an invalid port"));
  }
  while (path.endsWith(u'/')) path.chop(1);
  // A bare host and a host followed by slashes both end up with the path "/", so they give the
  // same text.
  if (path.isEmpty()) path = QStringLiteral("/");
  QString result = scheme + QStringLiteral("://") + authority + path;
  // A question mark with nothing behind it disappears, since an absent and an empty query look
  // alike here.
  if (!query.isEmpty()) result += u'?' + query;
  return result;
}

// ---------------------------------------------------------------- store

LiveStore::LiveStore(const QString& path) : path_(path) {
  // SQLite keeps a database of this name in memory, so there is no folder to create. For a real
  // file the folder has to exist first, as SQLite creates the file but not its directories.
  if (path != QStringLiteral(":memory:")) {
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(parent)) throw FileError(QStringLiteral("%1: Ordner kann nicht angelegt werden").arg(parent));
  }
  db_ = std::make_unique<SqliteConnection>(path);
  migrate();
  db_->exec(QStringLiteral("PRAGMA foreign_keys = ON"));
}

LiveStore::~LiveStore() {
  close();
}

// The connection object stays in place, so later calls reach the is_open() test in db() and throw.
// The destructor closes again after an explicit close, which means closing twice has to work.
void LiveStore::close() {
  if (db_) db_->close();
}

// The public methods get their connection here, so using the store after close() gives a
// SqliteError and not a null dereference.
SqliteConnection& LiveStore::db() {
  if (!db_ || !db_->is_open()) throw SqliteError(QStringLiteral("live store is closed"), 21 /* SQLITE_MISUSE */);
  return *db_;
}

// Works in steps: create missing tables, add missing columns, rebuild an old recordings table,
// then fill in data and raise the version. Each step has its own transaction and tests for itself
// whether it is needed, so an upgrade that was cut short continues at the next opening.
void LiveStore::migrate() {
  SqliteConnection& c = *db_;
  // Foreign keys stay off while tables are rebuilt, so moving a table aside never
  // touches the rows that point at it; the constructor switches them on afterwards.
  c.exec(QStringLiteral("PRAGMA foreign_keys = OFF"));
  // Held until the end so that nothing else uses the connection between two steps, when the tables
  // are only partly upgraded.
  auto guard = c.lock();
  c.transaction([&] { c.exec(SCHEMA_SQL); });

  c.transaction([&] {
    const auto columns = c.columns(QStringLiteral("live_follows"));
    auto has = [&](const char* name) {
      return std::find(columns.begin(), columns.end(), QLatin1String(name)) != columns.end();
    };
    // New databases already have these from SCHEMA_SQL; the list serves tables created before the
    // columns existed. SQLite adds a NOT NULL column only together with a non-null default, so an
    // entry of that kind needs one.
    const std::pair<const char*, const char*> added[] = {
        {"manual_pause_until", "REAL"},
        {"manual_pause_stream_id", "TEXT"},
        {"priority", "INTEGER NOT NULL DEFAULT 0"},
        {"recording_mode_override", "TEXT NOT NULL DEFAULT 'inherit'"},
        {"format_or_quality_override", "TEXT NOT NULL DEFAULT 'inherit'"},
    };
    for (const auto& [name, type] : added) {
      if (!has(name)) {
        c.exec(
            QStringLiteral("ALTER TABLE live_follows ADD COLUMN %1 %2").arg(QLatin1String(name), QLatin1String(type)));
      }
    }
  });

  // sqlite_master holds the original CREATE TABLE text, which shows whether the table still
  // carries the old constraint.
  const auto definition =
      c.query_one(QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'live_recordings'"));
  // Folding the case and removing all whitespace makes the search independent of formatting:
  // "UNIQUE (channel_id, stream_id)" and the same split over two lines both become
  // "unique(channel_id,stream_id)".
  QString compact = definition ? case_fold(definition->text(QStringLiteral("sql"))) : QString();
  compact.remove(QRegularExpression(QStringLiteral("\\s+")));
  // The old constraint allowed one recording per broadcast, while create_recording may now add
  // another after the first has ended. SQLite cannot drop a table constraint, so the table is
  // rebuilt. The new definition lacks the constraint, so this branch is not taken again.
  if (compact.contains(QStringLiteral("unique(channel_id,stream_id)"))) {
    c.transaction([&] {
      c.exec(QStringLiteral("ALTER TABLE live_recordings RENAME TO live_recordings_unique_history"));
      // The rename has to come first, because with the old table still under its name IF NOT
      // EXISTS would make this do nothing.
      c.exec(RECORDINGS_TABLE_SQL);
      // Copy the columns both definitions share, ids included.
      const auto old_columns = c.columns(QStringLiteral("live_recordings_unique_history"));
      // Columns the old table lacks are left out and get their defaults. The same list is used for
      // INSERT and SELECT, so a different column order in the two tables does no harm.
      QStringList shared;
      for (const QString& name : c.columns(QStringLiteral("live_recordings"))) {
        if (std::find(old_columns.begin(), old_columns.end(), name) != old_columns.end()) shared << name;
      }
      const QString list = shared.join(QStringLiteral(", "));
      c.exec(
          QStringLiteral("INSERT INTO live_recordings (%1) SELECT %1 FROM live_recordings_unique_history").arg(list));
      c.exec(QStringLiteral("DROP TABLE live_recordings_unique_history"));
      // Indexes follow a renamed table and vanish when it is dropped. Created before the DROP, the
      // first of these would be skipped, because an index of that name would still exist on the
      // old table.
      c.exec(QStringLiteral(
          "CREATE INDEX IF NOT EXISTS idx_live_recordings_active ON live_recordings (status, next_retry_at, id);"
          "CREATE INDEX IF NOT EXISTS idx_live_recordings_stream ON live_recordings (channel_id, stream_id, id "
          "DESC);"));
    });
  }

  c.transaction([&] {
    // create_follow and reorder_follows hand out priorities from 1 upwards, so 0 marks a row that
    // only has the column's default. Using the id puts such follows in the order in which they
    // were created.
    c.execute(QStringLiteral("UPDATE live_follows SET priority = id WHERE priority <= 0"));
    // The pause backfill reconstructs pauses that older versions never stored. It
    // runs once, on the way to the current version: repeated at every open it
    // would bring back a pause that the user has since cleared.
    const auto version = c.query_one(QStringLiteral("SELECT value FROM live_store_meta WHERE key = 'schema_version'"));
    // A missing or unreadable version counts as old, so the backfill runs in that case too.
    bool ok = false;
    const int stored = version ? version->text(QStringLiteral("value")).trimmed().toInt(&ok) : 0;
    if (!ok || stored < LIVE_STORE_SCHEMA_VERSION) {
      // For each follow without a pause, finds its latest recording stopped by the user. Ends at
      // 100 and 250 give a pause until 250 plus MANUAL_FOLLOW_PAUSE_SECONDS, with the stream of
      // the second recording. A stop from long ago gives a time already past, which
      // manual_pause_active treats as no pause. EXISTS leaves follows without such a stop
      // untouched.
      c.execute(QStringLiteral(R"(
UPDATE live_follows SET
  manual_pause_until = (SELECT MAX(r.ended_at) FROM live_recordings r
                        WHERE r.follow_id = live_follows.id AND r.status = 'stopped' AND r.last_error = ?1
                          AND r.ended_at IS NOT NULL) + ?2,
  manual_pause_stream_id = (SELECT r.stream_id FROM live_recordings r
                            WHERE r.follow_id = live_follows.id AND r.status = 'stopped' AND r.last_error = ?1
                              AND r.ended_at IS NOT NULL
                            ORDER BY r.ended_at DESC, r.id DESC LIMIT 1)
WHERE manual_pause_until IS NULL
  AND EXISTS (SELECT 1 FROM live_recordings r
              WHERE r.follow_id = live_follows.id AND r.status = 'stopped' AND r.last_error = ?1
                AND r.ended_at IS NOT NULL))"),
                {STOPPED_BY_USER, static_cast<double>(MANUAL_FOLLOW_PAUSE_SECONDS)});
    }
    // Written in the same transaction as the backfill: if that fails, the old number remains and
    // the next opening tries again.
    c.execute(QStringLiteral("INSERT OR REPLACE INTO live_store_meta (key, value) VALUES ('schema_version', ?)"),
              {QString::number(LIVE_STORE_SCHEMA_VERSION)});
  });
}

// ---- meta

std::optional<QString> LiveStore::get_meta(const QString& key) {
  // The key is trimmed just as in set_meta, so both find the same row. An unknown key gives
  // nothing, while a stored empty value gives an empty text.
  const auto row = db().query_one(QStringLiteral("SELECT value FROM live_store_meta WHERE key = ?"), {key.trimmed()});
  if (!row) return std::nullopt;
  return row->text(QStringLiteral("value"));
}

// Lets a caller make several changes that count together or not at all. Store methods called from
// `work` start their own transaction on the same connection, so grouping them relies on the
// connection accepting nested ones.
void LiveStore::transaction(const std::function<void()>& work) {
  SqliteConnection& c = db();
  auto guard = c.lock();
  c.transaction(work);
}

void LiveStore::set_meta(const QString& key, const QString& value, std::optional<double> now) {
  // The time is only checked, since the meta table has no column for it.
  resolve_now(now);
  const QString k = key.trimmed();
  if (k.isEmpty()) throw InvalidArgument(QStringLiteral("meta key must not be empty"));
  SqliteConnection& c = db();
  c.transaction([&] {
    // Replaces an earlier value. The key schema_version belongs to migrate(): setting it to a
    // lower number would make the pause backfill run again at the next opening.
    c.execute(QStringLiteral("INSERT OR REPLACE INTO live_store_meta (key, value) VALUES (?, ?)"), {k, value});
  });
}

// ---- channels

LiveChannel LiveStore::upsert_channel(const QString& platform, const QString& channel_key, const QString& canonical_url,
                                      const std::optional<QString>& display_name, std::optional<double> now) {
  // Everything is normalised before the lock is taken, so bad input throws without anything having
  // been read or written.
  const double t = resolve_now(now);
  const QString p = normalize_platform(platform);
  const QString key = normalize_channel_key(p, channel_key);
  const QString url = normalize_public_url(canonical_url);
  const auto name = optional_trimmed(display_name);
  SqliteConnection& c = db();
  auto guard = c.lock();
  c.transaction([&] {
    // Lookup and write share one lock and one transaction, so no other caller on this connection
    // can insert the same channel in between.
    const auto existing =
        c.query_one(QStringLiteral("SELECT id FROM live_channels WHERE platform = ? AND channel_key = ?"), {p, key});
    if (existing) {
      // Updating in place keeps the id and created_at. INSERT OR REPLACE would delete the old row
      // first, and the cascade would take its follow, requests and recordings along. A missing or
      // blank name leaves the stored one unchanged.
      c.execute(QStringLiteral("UPDATE live_channels SET canonical_url = ?, display_name = COALESCE(?, display_name), "
                               "updated_at = ? WHERE id = ?"),
                {url, opt(name), t, existing->integer(QStringLiteral("id"))});
    } else {
      c.execute(QStringLiteral("INSERT INTO live_channels (platform, channel_key, canonical_url, display_name, "
                               "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)"),
                {p, key, url, opt(name), t, t});
    }
  });
  // The result is used without a test because the row was just written and the lock is still held;
  // p and key come through a second normalisation unchanged.
  return *find_channel(p, key);
}

// Other methods also call this just to check that a channel exists, relying on the NotFound it
// throws.
LiveChannel LiveStore::get_channel(qint64 id) {
  require_id(id);
  const auto row = db().query_one(QStringLiteral("SELECT * FROM live_channels WHERE id = ?"), {id});
  if (!row) throw NotFound(QStringLiteral("Unknown channel"));
  return channel_from(*row);
}

// An unknown channel is a normal answer here and gives nothing, but an invalid platform or key
// still throws.
std::optional<LiveChannel> LiveStore::find_channel(const QString& platform, const QString& channel_key) {
  const QString p = normalize_platform(platform);
  const QString key = normalize_channel_key(p, channel_key);
  const auto row =
      db().query_one(QStringLiteral("SELECT * FROM live_channels WHERE platform = ? AND channel_key = ?"), {p, key});
  if (!row) return std::nullopt;
  return channel_from(*row);
}

std::vector<LiveChannel> LiveStore::list_channels(const std::optional<QString>& platform) {
  std::vector<SqlRow> rows;
  if (platform) {
    // Stored platforms are normalised, so the filter has to be as well; " Twitch " would otherwise
    // match no row.
    rows = db().query(QStringLiteral("SELECT * FROM live_channels WHERE platform = ? ORDER BY channel_key, id"),
                      {normalize_platform(*platform)});
  } else {
    rows = db().query(QStringLiteral("SELECT * FROM live_channels ORDER BY platform, channel_key, id"));
  }
  std::vector<LiveChannel> result;
  for (const SqlRow& row : rows) result.push_back(channel_from(row));
  return result;
}

// An argument left out keeps the stored value. A blank display_name clears it to NULL, unlike in
// upsert_channel, where blank means keep. Platform and key cannot be changed here, as they
// identify the channel.
LiveChannel LiveStore::update_channel(qint64 id, const std::optional<QString>& canonical_url,
                                      const std::optional<QString>& display_name, std::optional<double> now) {
  const double t = resolve_now(now);
  require_id(id);
  std::optional<QString> url;
  if (canonical_url) url = normalize_public_url(*canonical_url);
  SqliteConnection& c = db();
  auto guard = c.lock();
  // Throws NotFound before anything is written; an UPDATE on an unknown id would simply change no
  // rows.
  get_channel(id);
  c.transaction([&] {
    if (url) c.execute(QStringLiteral("UPDATE live_channels SET canonical_url = ? WHERE id = ?"), {*url, id});
    if (display_name) {
      c.execute(QStringLiteral("UPDATE live_channels SET display_name = ? WHERE id = ?"),
                {opt(optional_trimmed(display_name)), id});
    }
    // Moves updated_at even when neither of the two values was given.
    c.execute(QStringLiteral("UPDATE live_channels SET updated_at = ? WHERE id = ?"), {t, id});
  });
  return get_channel(id);
}

// Foreign keys cascade from here: the channel's follow, capture requests and recordings go with
// it. An unknown id returns false and does not throw.
bool LiveStore::delete_channel(qint64 id) {
  require_id(id);
  SqliteConnection& c = db();
  int changed = 0;
  c.transaction([&] { changed = c.execute(QStringLiteral("DELETE FROM live_channels WHERE id = ?"), {id}); });
  return changed > 0;
}

// ---- follows

LiveFollow LiveStore::create_follow(qint64 channel_id, const QString& output_directory, const FollowSettings& settings,
                                    std::optional<double> now) {
  // All settings are checked before the lock, so an invalid one leaves the database untouched.
  const double t = resolve_now(now);
  require_id(channel_id);
  const QString quality = normalize_quality(settings.preferred_quality);
  const QString folder = normalize_output_directory(output_directory);
  require_interval(settings.poll_interval_seconds);
  const QString container = normalize_container(settings.video_container);
  const QString audio = normalize_audio_format(settings.audio_format);
  // Plain variables, not a structured binding: the lambda below captures them,
  // which clang 14 (the fuzz build's compiler) does not allow for bindings.
  const std::pair<QString, QString> overrides =
      normalize_overrides(settings.recording_mode_override, settings.format_or_quality_override);
  const QString& mode_override = overrides.first;
  const QString& value_override = overrides.second;
  SqliteConnection& c = db();
  auto guard = c.lock();
  // Without this, an unknown channel would show up as a foreign key error from SQLite and not as
  // NotFound.
  get_channel(channel_id);
  qint64 id = 0;
  c.transaction([&] {
    if (c.query_one(QStringLiteral("SELECT 1 FROM live_follows WHERE channel_id = ?"), {channel_id})) {
      throw InvalidArgument(QStringLiteral("This channel is already followed"));
    }
    // A new follow goes to the end of the order: with priorities 1 to 3 in use it gets 4, and the
    // first one ever gets 1. An aggregate query returns a row even for an empty table, so the
    // result can be used directly.
    const qint64 priority = c.query_one(QStringLiteral("SELECT COALESCE(MAX(priority), 0) + 1 AS p FROM live_follows"))
                                ->integer(QStringLiteral("p"));
    try {
      // next_check_at is set to the creation time, so an enabled follow is due immediately. Its
      // status stays unknown until the first check is recorded.
      c.execute(
          QStringLiteral("INSERT INTO live_follows (channel_id, priority, enabled, auto_record, poll_interval_seconds, "
                         "status, next_check_at, preferred_quality, output_directory, recording_mode, video_container, "
                         "audio_format, recording_mode_override, format_or_quality_override, created_at, updated_at) "
                         "VALUES (?, ?, ?, ?, ?, 'unknown', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
          {channel_id, priority, qint64(settings.enabled ? 1 : 0), qint64(settings.auto_record ? 1 : 0),
           settings.poll_interval_seconds, t, quality, folder, to_text(settings.recording_mode), container, audio,
           mode_override, value_override, t, t});
    } catch (const SqliteError& error) {
      // The UNIQUE constraint on channel_id gives the same answer as the test above; other
      // database errors are passed on unchanged.
      if (is_unique_violation(error)) throw InvalidArgument(QStringLiteral("This channel is already followed"));
      throw;
    }
    // Has to be read before anything else inserts on this connection, which the lock ensures.
    id = c.last_insert_id();
  });
  return get_follow(id);
}

LiveFollow LiveStore::get_follow(qint64 id) {
  require_id(id);
  const auto row = db().query_one(QStringLiteral("SELECT * FROM live_follows WHERE id = ?"), {id});
  if (!row) throw NotFound(QStringLiteral("Unknown follow"));
  return follow_from(*row);
}

// channel_id is unique among follows, so there is at most one match.
std::optional<LiveFollow> LiveStore::find_follow_for_channel(qint64 channel_id) {
  require_id(channel_id);
  const auto row = db().query_one(QStringLiteral("SELECT * FROM live_follows WHERE channel_id = ?"), {channel_id});
  if (!row) return std::nullopt;
  return follow_from(*row);
}

// The lowest priority number comes first, the order that reorder_follows sets.
std::vector<LiveFollow> LiveStore::list_follows(bool enabled_only) {
  const auto rows =
      db().query(enabled_only ? QStringLiteral("SELECT * FROM live_follows WHERE enabled = 1 ORDER BY priority, id")
                              : QStringLiteral("SELECT * FROM live_follows ORDER BY priority, id"));
  std::vector<LiveFollow> result;
  for (const SqlRow& row : rows) result.push_back(follow_from(row));
  return result;
}

// The follow that has been due longest comes first, and priority only decides between equal times.
// A check due exactly now is included, and a limit of 0 gives an empty list. Nothing is marked as
// taken: a follow keeps being returned until record_follow_check moves its next_check_at.
std::vector<LiveFollow> LiveStore::due_follows(std::optional<double> now, std::optional<qint64> limit) {
  const double t = resolve_now(now);
  if (limit && *limit < 0) throw InvalidArgument(QStringLiteral("limit must be a non-negative integer"));
  // SQLite reads a negative LIMIT as "no limit".
  const auto rows = db().query(QStringLiteral("SELECT * FROM live_follows WHERE enabled = 1 AND next_check_at <= ? "
                                              "ORDER BY next_check_at, priority, id LIMIT ?"),
                               {t, limit ? *limit : qint64(-1)});
  std::vector<LiveFollow> result;
  for (const SqlRow& row : rows) result.push_back(follow_from(row));
  return result;
}

std::vector<LiveFollow> LiveStore::reorder_follows(const std::vector<qint64>& follow_ids, std::optional<double> now) {
  const double t = resolve_now(now);
  // Collects the ids for the comparison below. Duplicates are refused at once, since a set would
  // hide them and the list would still seem complete.
  QSet<qint64> given;
  for (qint64 id : follow_ids) {
    require_id(id);
    if (given.contains(id)) throw InvalidArgument(QStringLiteral("follow_ids must not contain duplicates"));
    given.insert(id);
  }
  SqliteConnection& c = db();
  auto guard = c.lock();
  c.transaction([&] {
    QSet<qint64> existing;
    for (const SqlRow& row : c.query(QStringLiteral("SELECT id FROM live_follows"))) {
      existing.insert(row.integer(QStringLiteral("id")));
    }
    // A partial list is refused because follows left out would keep old priorities that collide
    // with the new ones. The test runs inside the transaction, so the set of follows cannot change
    // before the update.
    if (existing != given) {
      throw InvalidArgument(QStringLiteral("follow_ids must contain every existing follow exactly once"));
    }
    // The position becomes the priority: the ids 7, 3, 5 get 1, 2 and 3.
    qint64 priority = 1;
    for (qint64 id : follow_ids) {
      c.execute(QStringLiteral("UPDATE live_follows SET priority = ?, updated_at = ? WHERE id = ?"),
                {priority++, t, id});
    }
  });
  std::vector<LiveFollow> result;
  for (qint64 id : follow_ids) result.push_back(get_follow(id));
  return result;
}

// A field left out of `changes` keeps its stored value. Status, pause and next_check_at are not
// touched, so a new poll interval takes effect only after the next recorded check, and enabling a
// follow whose check time has passed makes it due at once.
LiveFollow LiveStore::update_follow(qint64 id, const FollowChanges& changes, std::optional<double> now) {
  const double t = resolve_now(now);
  require_id(id);
  if (changes.poll_interval_seconds) require_interval(*changes.poll_interval_seconds);
  std::optional<QString> quality, folder, container, audio;
  if (changes.preferred_quality) quality = normalize_quality(*changes.preferred_quality);
  if (changes.output_directory) folder = normalize_output_directory(*changes.output_directory);
  if (changes.video_container) container = normalize_container(*changes.video_container);
  if (changes.audio_format) audio = normalize_audio_format(*changes.audio_format);
  SqliteConnection& c = db();
  auto guard = c.lock();
  // The UPDATE writes every setting, changed or not, so it needs current values. Reading them
  // under the same lock keeps it from putting back a value that another caller has just replaced.
  const LiveFollow current = get_follow(id);
  // The two overrides are checked together, each falling back to its stored value.
  const std::pair<QString, QString> overrides =
      normalize_overrides(changes.recording_mode_override.value_or(current.recording_mode_override),
                          changes.format_or_quality_override.value_or(current.format_or_quality_override));
  // Changing only the mode to video while "mp3" is stored fails the joint check, so the caller has
  // to send a fitting quality along. Changing the mode to inherit also resets the stored value to
  // inherit.
  const QString& mode_override = overrides.first;
  const QString& value_override = overrides.second;
  c.transaction([&] {
    c.execute(
        QStringLiteral("UPDATE live_follows SET enabled = ?, auto_record = ?, poll_interval_seconds = ?, "
                       "preferred_quality = ?, output_directory = ?, recording_mode = ?, video_container = ?, "
                       "audio_format = ?, recording_mode_override = ?, format_or_quality_override = ?, "
                       "updated_at = ? WHERE id = ?"),
        {qint64(changes.enabled.value_or(current.enabled) ? 1 : 0),
         qint64(changes.auto_record.value_or(current.auto_record) ? 1 : 0),
         changes.poll_interval_seconds.value_or(current.poll_interval_seconds),
         quality.value_or(current.preferred_quality), folder.value_or(current.output_directory),
         to_text(changes.recording_mode.value_or(current.recording_mode)), container.value_or(current.video_container),
         audio.value_or(current.audio_format), mode_override, value_override, t, id});
  });
  return get_follow(id);
}

// Stores the outcome of a check and plans the next one. With an interval of 300 a check at 1000
// leads to the next at 1300. The count starts from this check and not from the time it was due, so
// delayed checks do not pile up.
LiveFollow LiveStore::record_follow_check(qint64 id, FollowStatus status, const std::optional<QString>& stream_id,
                                          const std::optional<QString>& error, std::optional<double> now) {
  const double t = resolve_now(now);
  require_id(id);
  // Only a live follow has a stream and only a failed one has an error. Whatever does not fit the
  // status is written as NULL, which also clears what an earlier check left behind.
  const auto stream = status == FollowStatus::live ? optional_trimmed(stream_id) : std::nullopt;
  const auto message = status == FollowStatus::error ? optional_trimmed(error) : std::nullopt;
  SqliteConnection& c = db();
  auto guard = c.lock();
  const LiveFollow current = get_follow(id);
  c.transaction([&] {
    c.execute(
        QStringLiteral("UPDATE live_follows SET status = ?, active_stream_id = ?, last_error = ?, "
                       "last_checked_at = ?, next_check_at = ?, updated_at = ? WHERE id = ?"),
        {to_text(status), opt(stream), opt(message), t, t + static_cast<double>(current.poll_interval_seconds), t, id});
  });
  return get_follow(id);
}

// A later call replaces the earlier pause, even when the new one ends sooner. `enabled` stays as
// it is, so the follow is still checked while the pause lasts.
LiveFollow LiveStore::pause_follow_after_manual_stop(qint64 id, const QString& stream_id, qint64 pause_seconds,
                                                     std::optional<double> now) {
  const double t = resolve_now(now);
  require_id(id);
  if (pause_seconds < 1) throw InvalidArgument(QStringLiteral("pause_seconds must be a positive integer"));
  const QString stream = required_text(stream_id, "stream_id");
  SqliteConnection& c = db();
  auto guard = c.lock();
  // Called for its NotFound alone; the row it returns is not needed.
  get_follow(id);
  c.transaction([&] {
    c.execute(QStringLiteral("UPDATE live_follows SET manual_pause_until = ?, manual_pause_stream_id = ?, "
                             "updated_at = ? WHERE id = ?"),
              {t + static_cast<double>(pause_seconds), stream, t, id});
  });
  return get_follow(id);
}

LiveFollow LiveStore::clear_follow_manual_pause(qint64 id, std::optional<double> now) {
  const double t = resolve_now(now);
  require_id(id);
  SqliteConnection& c = db();
  auto guard = c.lock();
  get_follow(id);
  c.transaction([&] {
    // Until and stream describe one pause and are cleared together, so no stream is left behind
    // without an end time.
    c.execute(QStringLiteral("UPDATE live_follows SET manual_pause_until = NULL, manual_pause_stream_id = NULL, "
                             "updated_at = ? WHERE id = ?"),
              {t, id});
  });
  return get_follow(id);
}

// The follow's recordings survive with follow_id set to NULL. Priorities of the remaining follows
// are not renumbered, so gaps are normal.
bool LiveStore::delete_follow(qint64 id) {
  require_id(id);
  SqliteConnection& c = db();
  int changed = 0;
  c.transaction([&] { changed = c.execute(QStringLiteral("DELETE FROM live_follows WHERE id = ?"), {id}); });
  return changed > 0;
}

// ---- capture requests

LiveCaptureRequest LiveStore::create_capture_request(qint64 channel_id, const QString& requested_url,
                                                     const QString& output_directory, const CaptureSettings& settings,
                                                     std::optional<double> now) {
  // The settings are copied into the request, so it needs no follow and is independent of later
  // changes to one.
  const double t = resolve_now(now);
  require_id(channel_id);
  const QString url = normalize_public_url(requested_url);
  const QString quality = normalize_quality(settings.preferred_quality);
  const QString folder = normalize_output_directory(output_directory);
  const QString container = normalize_container(settings.video_container);
  const QString audio = normalize_audio_format(settings.audio_format);
  SqliteConnection& c = db();
  auto guard = c.lock();
  get_channel(channel_id);
  qint64 id = 0;
  c.transaction([&] {
    // A channel may have several requests at once, as no constraint forbids it. stream_id stays
    // NULL until an update supplies it.
    c.execute(QStringLiteral("INSERT INTO live_capture_requests (channel_id, requested_url, status, "
                             "preferred_quality, output_directory, recording_mode, video_container, audio_format, "
                             "created_at, updated_at) VALUES (?, ?, 'pending', ?, ?, ?, ?, ?, ?, ?)"),
              {channel_id, url, quality, folder, to_text(settings.recording_mode), container, audio, t, t});
    id = c.last_insert_id();
  });
  return get_capture_request(id);
}

LiveCaptureRequest LiveStore::get_capture_request(qint64 id) {
  require_id(id);
  const auto row = db().query_one(QStringLiteral("SELECT * FROM live_capture_requests WHERE id = ?"), {id});
  if (!row) throw NotFound(QStringLiteral("Unknown capture request"));
  return capture_from(*row);
}

std::vector<LiveCaptureRequest> LiveStore::list_capture_requests(std::optional<qint64> channel_id, bool active_only) {
  if (channel_id) require_id(*channel_id);
  // The numbered parameter is bound once and used twice: NULL makes the first test true for all
  // rows, so one statement serves with and without a channel.
  QString sql = QStringLiteral("SELECT * FROM live_capture_requests WHERE (?1 IS NULL OR channel_id = ?1)");
  // Has to list the same statuses as is_terminal(CaptureStatus).
  if (active_only) sql += QStringLiteral(" AND status NOT IN ('offline', 'completed', 'error', 'cancelled')");
  sql += QStringLiteral(" ORDER BY id");
  std::vector<LiveCaptureRequest> result;
  for (const SqlRow& row : db().query(sql, {opt(channel_id)})) result.push_back(capture_from(row));
  return result;
}

// Any status can follow any other; no order of steps is enforced here.
LiveCaptureRequest LiveStore::update_capture_request(qint64 id, CaptureStatus status,
                                                     const std::optional<QString>& stream_id,
                                                     const std::optional<QString>& error, std::optional<double> now) {
  const double t = resolve_now(now);
  require_id(id);
  const auto message = optional_trimmed(error);
  SqliteConnection& c = db();
  auto guard = c.lock();
  get_capture_request(id);
  c.transaction([&] {
    // The three optional columns behave differently. A missing stream_id keeps the known one, a
    // missing error clears the old one, and completed_at follows the status, so going back from a
    // terminal status empties it.
    c.execute(QStringLiteral("UPDATE live_capture_requests SET status = ?, stream_id = COALESCE(?, stream_id), "
                             "last_error = ?, completed_at = ?, updated_at = ? WHERE id = ?"),
              {to_text(status), opt(optional_trimmed(stream_id)), opt(message),
               is_terminal(status) ? SqlValue(t) : SqlValue(SqlNull{}), t, id});
  });
  return get_capture_request(id);
}

// Leaves the recordings of the request in place with capture_request_id set to NULL;
// delete_transient_capture removes them too.
bool LiveStore::delete_capture_request(qint64 id) {
  require_id(id);
  SqliteConnection& c = db();
  int changed = 0;
  c.transaction([&] { changed = c.execute(QStringLiteral("DELETE FROM live_capture_requests WHERE id = ?"), {id}); });
  return changed > 0;
}

// Removes a one-shot capture with its recordings, and its channel too if nothing else needs it.
// All of it happens in one transaction, so a failure cannot leave half of it behind.
bool LiveStore::delete_transient_capture(qint64 id) {
  require_id(id);
  SqliteConnection& c = db();
  bool deleted = false;
  c.transaction([&] {
    const auto row = c.query_one(QStringLiteral("SELECT channel_id FROM live_capture_requests WHERE id = ?"), {id});
    // Ends only the lambda; the method then returns false because `deleted` was not changed.
    if (!row) return;
    const qint64 channel_id = row->integer(QStringLiteral("channel_id"));
    // Recordings have to go before the request: deleting that first would set their
    // capture_request_id to NULL, and this condition would no longer find them.
    c.execute(QStringLiteral("DELETE FROM live_recordings WHERE capture_request_id = ? AND source = 'one_shot'"), {id});
    deleted = c.execute(QStringLiteral("DELETE FROM live_capture_requests WHERE id = ?"), {id}) > 0;
    // Comes last so that the tests see the deletions above. They also protect other data, since
    // removing a channel that still has a follow, another request or a recording would delete
    // those by cascade.
    c.execute(QStringLiteral("DELETE FROM live_channels WHERE id = ?1 "
                             "AND NOT EXISTS (SELECT 1 FROM live_follows WHERE channel_id = ?1) "
                             "AND NOT EXISTS (SELECT 1 FROM live_capture_requests WHERE channel_id = ?1) "
                             "AND NOT EXISTS (SELECT 1 FROM live_recordings WHERE channel_id = ?1)"),
              {channel_id});
  });
  return deleted;
}

// Does for all one-shot captures what delete_transient_capture does for one, whatever their
// status, and returns the number of requests removed. Follows and their recordings stay.
int LiveStore::clear_transient_captures() {
  SqliteConnection& c = db();
  int count = 0;
  c.transaction([&] {
    // Counted before the deletes, as the number is gone afterwards.
    count = static_cast<int>(
        c.query_one(QStringLiteral("SELECT COUNT(*) AS n FROM live_capture_requests"))->integer(QStringLiteral("n")));
    // Selecting by source also catches one-shot recordings whose request was deleted earlier and
    // whose capture_request_id is therefore NULL.
    c.execute(QStringLiteral("DELETE FROM live_recordings WHERE source = 'one_shot'"));
    c.execute(QStringLiteral("DELETE FROM live_capture_requests"));
    // No test for capture requests is needed, because the statement above has just removed them
    // all. A channel that was added but never followed or recorded goes as well.
    c.execute(
        QStringLiteral("DELETE FROM live_channels "
                       "WHERE NOT EXISTS (SELECT 1 FROM live_follows f WHERE f.channel_id = live_channels.id) "
                       "AND NOT EXISTS (SELECT 1 FROM live_recordings r WHERE r.channel_id = live_channels.id)"));
  });
  return count;
}

// ---- recordings

LiveRecording LiveStore::create_recording(qint64 channel_id, const QString& stream_id, RecordingSource source,
                                          std::optional<qint64> follow_id, std::optional<qint64> capture_request_id,
                                          const std::optional<QString>& title, std::optional<double> now) {
  // Stores a new recording in the queue; nothing is started here.
  const double t = resolve_now(now);
  require_id(channel_id);
  const QString stream = required_text(stream_id, "stream_id");
  if (follow_id) require_id(*follow_id);
  if (capture_request_id) require_id(*capture_request_id);
  // A recording has exactly one owner when it is created, of the kind its source names.
  // recording_event and start_order rely on these fields to name and rank it.
  if (source == RecordingSource::follow && (!follow_id || capture_request_id)) {
    throw InvalidArgument(QStringLiteral("A follow recording requires only follow_id"));
  }
  if (source == RecordingSource::one_shot && (!capture_request_id || follow_id)) {
    throw InvalidArgument(QStringLiteral("A one-shot recording requires only capture_request_id"));
  }
  SqliteConnection& c = db();
  auto guard = c.lock();
  get_channel(channel_id);
  // The foreign keys only ensure that channel and follow exist, not that they belong together, so
  // this is compared here. An unknown follow throws NotFound from get_follow.
  if (follow_id && get_follow(*follow_id).channel_id != channel_id) {
    throw InvalidArgument(QStringLiteral("follow_id belongs to another channel"));
  }
  if (capture_request_id && get_capture_request(*capture_request_id).channel_id != channel_id) {
    throw InvalidArgument(QStringLiteral("capture_request_id belongs to another channel"));
  }
  qint64 id = 0;
  c.transaction([&] {
    try {
      // attempt_count starts at 0 and grows each time update_recording sets the status to
      // starting.
      c.execute(QStringLiteral("INSERT INTO live_recordings (channel_id, stream_id, source, follow_id, "
                               "capture_request_id, title, status, attempt_count, downloaded_bytes, created_at, "
                               "updated_at) VALUES (?, ?, ?, ?, ?, ?, 'queued', 0, 0, ?, ?)"),
                {channel_id, stream, to_text(source), opt(follow_id), opt(capture_request_id),
                 opt(optional_trimmed(title)), t, t});
    } catch (const SqliteError& error) {
      if (is_unique_violation(error)) throw InvalidArgument(QStringLiteral("This live stream already has a recording"));
      throw;
    }
    id = c.last_insert_id();
  });
  return get_recording(id);
}

LiveRecording LiveStore::get_recording(qint64 id) {
  require_id(id);
  const auto row = db().query_one(QStringLiteral("SELECT * FROM live_recordings WHERE id = ?"), {id});
  if (!row) throw NotFound(QStringLiteral("Unknown recording"));
  return recording_from(*row);
}

// A broadcast can have several recordings, and the highest id is the newest. Any status counts,
// which fits the newest_any argument of existing_recording_for.
std::optional<LiveRecording> LiveStore::find_recording(qint64 channel_id, const QString& stream_id) {
  require_id(channel_id);
  const QString stream = required_text(stream_id, "stream_id");
  const auto row = db().query_one(
      QStringLiteral("SELECT * FROM live_recordings WHERE channel_id = ? AND stream_id = ? ORDER BY id DESC LIMIT 1"),
      {channel_id, stream});
  if (!row) return std::nullopt;
  return recording_from(*row);
}

// The counterpart for newest_unfinished: an older unfinished recording is found even when a newer
// one has already ended.
std::optional<LiveRecording> LiveStore::find_active_recording(qint64 channel_id, const QString& stream_id) {
  require_id(channel_id);
  const QString stream = required_text(stream_id, "stream_id");
  const auto row = db().query_one(QStringLiteral("SELECT * FROM live_recordings WHERE channel_id = ? AND stream_id = ? "
                                                 "AND status NOT IN ('completed', 'stopped', 'error') "
                                                 "ORDER BY id DESC LIMIT 1"),
                                  {channel_id, stream});
  if (!row) return std::nullopt;
  return recording_from(*row);
}

std::vector<LiveRecording> LiveStore::list_recordings(std::optional<qint64> channel_id, bool active_only) {
  if (channel_id) require_id(*channel_id);
  QString sql = QStringLiteral("SELECT * FROM live_recordings WHERE (?1 IS NULL OR channel_id = ?1)");
  // Repeats the statuses of is_terminal(RecordingStatus), so queued, waiting and interrupted
  // recordings are all listed as active.
  if (active_only) sql += QStringLiteral(" AND status NOT IN ('completed', 'stopped', 'error')");
  sql += QStringLiteral(" ORDER BY id");
  std::vector<LiveRecording> result;
  for (const SqlRow& row : db().query(sql, {opt(channel_id)})) result.push_back(recording_from(row));
  return result;
}

// Stores a new status and derives times and attempt count from it. Bytes, speed and destination
// keep their stored value when left out. next_retry_at and the error are replaced by every call,
// so leaving them out clears them and a retry time does not outlive its wait.
LiveRecording LiveStore::update_recording(qint64 id, const RecordingUpdate& update, std::optional<double> now) {
  const double t = resolve_now(now);
  require_id(id);
  if (update.downloaded_bytes && *update.downloaded_bytes < 0) {
    throw InvalidArgument(QStringLiteral("downloaded_bytes must be a non-negative integer"));
  }
  // The comparison with zero is false for NaN, so finiteness is tested separately.
  if (update.speed_bytes_per_second &&
      (!std::isfinite(*update.speed_bytes_per_second) || *update.speed_bytes_per_second < 0)) {
    throw InvalidArgument(QStringLiteral("speed_bytes_per_second must be non-negative"));
  }
  const RecordingStatus status = update.status;
  // These two statuses set started_at the first time and renew last_heartbeat_at on each call, so
  // repeated updates with `recording` act as a sign of life.
  const bool launching = status == RecordingStatus::starting || status == RecordingStatus::recording;
  SqliteConnection& c = db();
  auto guard = c.lock();
  // Read under the lock because the attempt count is increased from this value; an unprotected
  // read could lose an attempt.
  const LiveRecording current = get_recording(id);
  c.transaction([&] {
    // `starting` at 100 gives started_at 100 and attempt 1. After a retry_wait, `starting` at 160
    // gives attempt 2 and heartbeat 160, while started_at stays 100. `recording` does not raise
    // the count, so it is the number of launches that the reconnect rules work with. ended_at is
    // set only by a terminal status and emptied again if the recording goes back to an unfinished
    // one.
    c.execute(
        QStringLiteral("UPDATE live_recordings SET status = ?, downloaded_bytes = ?, speed_bytes_per_second = ?, "
                       "started_at = ?, ended_at = ?, last_heartbeat_at = ?, attempt_count = ?, next_retry_at = ?, "
                       "destination = ?, last_error = ?, updated_at = ? WHERE id = ?"),
        {to_text(status), update.downloaded_bytes.value_or(current.downloaded_bytes),
         update.speed_bytes_per_second ? SqlValue(*update.speed_bytes_per_second) : opt(current.speed_bytes_per_second),
         current.started_at ? SqlValue(*current.started_at) : (launching ? SqlValue(t) : SqlValue(SqlNull{})),
         is_terminal(status) ? SqlValue(t) : SqlValue(SqlNull{}),
         launching ? SqlValue(t) : opt(current.last_heartbeat_at),
         current.attempt_count + (status == RecordingStatus::starting ? 1 : 0), opt(update.next_retry_at),
         update.destination ? SqlValue(*update.destination) : opt(current.destination),
         opt(optional_trimmed(update.error)), t, id});
  });
  return get_recording(id);
}

// Removes the row only; whatever was written to its destination stays on disk.
bool LiveStore::delete_recording(qint64 id) {
  require_id(id);
  SqliteConnection& c = db();
  int changed = 0;
  c.transaction([&] { changed = c.execute(QStringLiteral("DELETE FROM live_recordings WHERE id = ?"), {id}); });
  return changed > 0;
}

}  // namespace velmora
