/*
 * Keeps Twitch channel subscriptions and one recording row per broadcast in SQLite, and turns
 * probe answers into new-broadcast events. The monitor asks the store which subscriptions are due,
 * runs the probe and hands the answer back; the store then sets the next poll time and returns an
 * event only when the stream id differs from the stored one. A caller passes that event to the
 * claim method, which alone decides whether a recording may start. From there the row moves
 * through recording, retry and end states, and its user-stop flag blocks later restarts. Input is
 * checked and brought to one spelling before it is written, and times are seconds since the epoch.
 */
#include "live/twitch_store.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <algorithm>
#include <cmath>

#include "base/download_layout.h"
#include "base/errors.h"
#include "base/site_domains.h"
#include "base/text.h"

namespace velmora {
namespace {

// Earlier versions created the table with this shorter quality list; a file
// that still has it is rebuilt at opening.
const QString OLD_QUALITY_CHECK = QStringLiteral("'240p', '360p', '480p', '720p', '1080p', 'best'");
// The entry 4320p doubles as the marker by which the migration recognises a table that already has
// this list, so it must stay in the list or the tables would be rebuilt at each opening.
const QString QUALITY_CHECK =
    QStringLiteral("'240p', '360p', '480p', '720p', '1080p', '1440p', '2160p', '4320p', 'best', 'max'");

// The name is a parameter because the migration builds the same table twice, under its real name
// and under a temporary one. IF NOT EXISTS leaves an existing table untouched, so a column added
// here also needs an add_column step in the migration to reach older files.
QString subscriptions_table(const QString& name, const QString& qualities) {
  return QStringLiteral(
             "CREATE TABLE IF NOT EXISTS %1 ("
             " id INTEGER PRIMARY KEY,"
             " channel_url TEXT NOT NULL UNIQUE,"
             " preferred_quality TEXT NOT NULL CHECK (preferred_quality IN (%2)),"
             " output_directory TEXT NOT NULL,"
             " recording_mode TEXT NOT NULL DEFAULT 'video',"
             " video_container TEXT NOT NULL DEFAULT 'mkv',"
             " audio_format TEXT NOT NULL DEFAULT 'mp3',"
             " enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),"
             " record_automatically INTEGER NOT NULL DEFAULT 1 CHECK (record_automatically IN (0, 1)),"
             " persistent_follow INTEGER NOT NULL DEFAULT 1 CHECK (persistent_follow IN (0, 1)),"
             " polling_interval_seconds INTEGER NOT NULL CHECK (polling_interval_seconds > 0),"
             " status TEXT NOT NULL DEFAULT 'unknown' CHECK (status IN ('unknown', 'offline', 'live', 'error')),"
             " last_error TEXT,"
             " active_stream_id TEXT,"
             " last_checked_at REAL,"
             " next_poll_at REAL NOT NULL,"
             " created_at REAL NOT NULL,"
             " updated_at REAL NOT NULL)")
      .arg(name, qualities);
}

// UNIQUE (subscription_id, stream_id) gives one row per broadcast: a reconnect reuses the row and
// raises attempt_count instead of adding a second one. The parent name is a parameter so that a
// temporary recordings table can refer to the temporary subscriptions table during a rebuild.
QString recordings_table(const QString& name, const QString& parent) {
  return QStringLiteral(
             "CREATE TABLE IF NOT EXISTS %1 ("
             " id INTEGER PRIMARY KEY,"
             " subscription_id INTEGER NOT NULL REFERENCES %2(id) ON DELETE CASCADE,"
             " stream_id TEXT NOT NULL,"
             " title TEXT,"
             " state TEXT NOT NULL CHECK (state IN ('starting', 'recording', 'retry_wait', 'finished', 'stopped',"
             " 'error', 'interrupted')),"
             " attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0),"
             " next_retry_at REAL,"
             " downloaded_bytes INTEGER NOT NULL DEFAULT 0 CHECK (downloaded_bytes >= 0),"
             " speed_bytes_per_second REAL,"
             " destination TEXT,"
             " last_error TEXT,"
             " stopped_by_user INTEGER NOT NULL DEFAULT 0 CHECK (stopped_by_user IN (0, 1)),"
             " started_at REAL,"
             " ended_at REAL,"
             " last_heartbeat_at REAL,"
             " created_at REAL NOT NULL,"
             " updated_at REAL NOT NULL,"
             " UNIQUE (subscription_id, stream_id))")
      .arg(name, parent);
}

// The migration runs this twice, because dropping the old tables in a rebuild drops their indexes
// as well.
const QString INDEXES = QStringLiteral(
    "CREATE INDEX IF NOT EXISTS idx_twitch_subscriptions_due ON twitch_subscriptions (enabled, next_poll_at, id);"
    "CREATE INDEX IF NOT EXISTS idx_twitch_recordings_recovery"
    " ON twitch_recordings (subscription_id, stream_id, state, next_retry_at);");

// Site pages whose address has the same one-segment shape as a channel. The lookup uses the
// case-folded segment, so entries must be in lower case.
const QSet<QString> RESERVED_PATHS{
    QStringLiteral("store"),     QStringLiteral("jobs"),     QStringLiteral("turbo"),        QStringLiteral("search"),
    QStringLiteral("videos"),    QStringLiteral("settings"), QStringLiteral("directory"),    QStringLiteral("products"),
    QStringLiteral("downloads"), QStringLiteral("p"),        QStringLiteral("subscriptions")};

// Lets callers pass one fixed time through several calls. Without it the clock is read in
// milliseconds and divided, so 1500 ms becomes 1.5. NaN and infinity are refused because they
// would break the due and retry comparisons in SQL.
double resolve_now(std::optional<double> now) {
  if (!now) return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
  if (!std::isfinite(*now)) throw InvalidArgument(QStringLiteral("now must be a numeric timestamp"));
  return *now;
}

QString fold(const QString& value) {
  return case_fold(value.trimmed());
}

// Gives back the folded spelling, so " 720P " is stored as "720p" and passes the table's
// case-sensitive CHECK.
QString checked_quality(const QString& value) {
  const QString quality = fold(value);
  if (!TWITCH_QUALITIES.contains(quality)) {
    // Sorts a copy, leaving the shared list in its own order. The sort is by text, so 1080p comes
    // before 240p in the message.
    QStringList sorted = TWITCH_QUALITIES;
    std::sort(sorted.begin(), sorted.end());
    throw InvalidArgument(QStringLiteral("Twitch quality must be one of: ") + sorted.join(QStringLiteral(", ")));
  }
  return quality;
}

// The allowed lists must hold folded values, since the input is folded before the comparison and
// the folded form is what gets stored.
QString checked_choice(const QString& value, const QStringList& allowed, const char* message) {
  const QString folded = fold(value);
  if (!allowed.contains(folded)) throw InvalidArgument(QString::fromUtf8(message));
  return folded;
}

QString checked_mode(const QString& value) {
  return checked_choice(value, TWITCH_RECORDING_MODES, "Twitch recording mode must be video or audio");
}
QString checked_container(const QString& value) {
  return checked_choice(value, TWITCH_VIDEO_CONTAINERS, "Twitch video container must be mkv, mp4 or ts");
}
QString checked_audio_format(const QString& value) {
  return checked_choice(value, TWITCH_AUDIO_FORMATS, "Twitch audio format must be mp3, wav or flac");
}

QString checked_directory(const QString& value) {
  const QString trimmed = value.trimmed();
  if (trimmed.isEmpty()) throw InvalidArgument(QStringLiteral("A Twitch recording output directory is required"));
  return expand_home(trimmed);
}

// Zero would leave a subscription due again at the very moment it was polled. The table has the
// same rule, but this check gives a readable message before any SQL runs.
qint64 checked_interval(qint64 value) {
  if (value <= 0) throw InvalidArgument(QStringLiteral("Twitch polling interval must be a positive number of seconds"));
  return value;
}

NotFound missing_subscription(qint64 id) {
  return NotFound(QStringLiteral("Twitch subscription %1 does not exist").arg(id));
}

NotFound missing_recording(qint64 id) {
  return NotFound(QStringLiteral("Twitch recording %1 does not exist").arg(id));
}

InvalidArgument already_subscribed(const QString& url) {
  return InvalidArgument(QStringLiteral("Twitch channel is already subscribed: ") + url);
}

// The fallbacks repeat the column defaults of the table, apart from the interval: that column has
// no default there, and 60 seconds is used here.
TwitchSubscription to_subscription(const SqlRow& row) {
  TwitchSubscription s;
  s.id = row.integer(QStringLiteral("id"));
  s.channel_url = row.text(QStringLiteral("channel_url"));
  s.preferred_quality = row.text(QStringLiteral("preferred_quality"));
  s.output_directory = row.text(QStringLiteral("output_directory"));
  s.enabled = row.integer(QStringLiteral("enabled"), 1) != 0;
  s.record_automatically = row.integer(QStringLiteral("record_automatically"), 1) != 0;
  s.persistent_follow = row.integer(QStringLiteral("persistent_follow"), 1) != 0;
  s.polling_interval_seconds = row.integer(QStringLiteral("polling_interval_seconds"), 60);
  s.status = row.text(QStringLiteral("status"), QStringLiteral("unknown"));
  s.last_error = row.optional_text(QStringLiteral("last_error"));
  s.active_stream_id = row.optional_text(QStringLiteral("active_stream_id"));
  s.last_checked_at = row.optional_real(QStringLiteral("last_checked_at"));
  s.next_poll_at = row.real(QStringLiteral("next_poll_at"));
  s.created_at = row.real(QStringLiteral("created_at"));
  s.updated_at = row.real(QStringLiteral("updated_at"));
  s.recording_mode = row.text(QStringLiteral("recording_mode"), QStringLiteral("video"));
  s.video_container = row.text(QStringLiteral("video_container"), QStringLiteral("mkv"));
  s.audio_format = row.text(QStringLiteral("audio_format"), QStringLiteral("mp3"));
  return s;
}

// Optional fields keep SQL NULL apart from zero, so a missing retry time is not read as a time in
// 1970.
TwitchRecordingSession to_session(const SqlRow& row) {
  TwitchRecordingSession r;
  r.id = row.integer(QStringLiteral("id"));
  r.subscription_id = row.integer(QStringLiteral("subscription_id"));
  r.stream_id = row.text(QStringLiteral("stream_id"));
  r.title = row.optional_text(QStringLiteral("title"));
  r.state = row.text(QStringLiteral("state"));
  r.attempt_count = row.integer(QStringLiteral("attempt_count"));
  r.next_retry_at = row.optional_real(QStringLiteral("next_retry_at"));
  r.downloaded_bytes = row.integer(QStringLiteral("downloaded_bytes"));
  r.speed_bytes_per_second = row.optional_real(QStringLiteral("speed_bytes_per_second"));
  r.destination = row.optional_text(QStringLiteral("destination"));
  r.last_error = row.optional_text(QStringLiteral("last_error"));
  r.stopped_by_user = row.integer(QStringLiteral("stopped_by_user")) != 0;
  r.started_at = row.optional_real(QStringLiteral("started_at"));
  r.ended_at = row.optional_real(QStringLiteral("ended_at"));
  r.last_heartbeat_at = row.optional_real(QStringLiteral("last_heartbeat_at"));
  r.created_at = row.real(QStringLiteral("created_at"));
  r.updated_at = row.real(QStringLiteral("updated_at"));
  return r;
}

// Both overloads exist so that an absent value is bound as NULL instead of an empty string or 0.
SqlValue optional_value(const std::optional<QString>& value) {
  if (!value) return SqlNull{};
  return *value;
}

SqlValue optional_value(const std::optional<double>& value) {
  if (!value) return SqlNull{};
  return *value;
}

// Blank text counts as missing, and so does a value of another JSON type: an id given as the
// number 123 yields nothing, while "123" is accepted.
std::optional<QString> trimmed_text(const QJsonValue& value) {
  if (!value.isString()) return std::nullopt;
  const QString text = value.toString().trimmed();
  if (text.isEmpty()) return std::nullopt;
  return text;
}

// Accepts a JSON number or a numeric string such as "1700000000". The finite check matters because
// Qt also parses "nan" and "inf" as numbers.
std::optional<double> timestamp_of(const QJsonValue& value) {
  if (value.isDouble()) return value.toDouble();
  if (value.isString()) {
    bool ok = false;
    const double number = value.toString().trimmed().toDouble(&ok);
    if (ok && std::isfinite(number)) return number;
  }
  return std::nullopt;
}

}  // namespace

// Reduces the accepted spellings of a channel address to one form, which is what makes the UNIQUE
// column and the lookups by URL work. The path "/Some_Name/" ends up as "/some_name", and scheme,
// port, query and fragment of the input do not survive. Its own output passes through unchanged,
// so normalising twice does no harm.
QString normalize_twitch_channel_url(const QString& value) {
  const QString trimmed = value.trimmed();
  if (trimmed.isEmpty() || trimmed.contains(u'\n') || trimmed.contains(u'\r')) {
    throw InvalidArgument(QStringLiteral("Enter a public Twitch channel URL"));
  }
  const QUrl url(trimmed, QUrl::StrictMode);
  if (!url.isValid()) throw InvalidArgument(QStringLiteral("Enter a valid public Twitch channel URL"));
  const QString scheme = url.scheme().toLower();
  if ((scheme != u"http" && scheme != u"https") || url.host().isEmpty()) {
    throw InvalidArgument(QStringLiteral("Twitch channel URLs must start with http:// or https://"));
  }
  // -1 means that no port was given. Ports 80 and 443 are accepted with either scheme, since the
  // result is rebuilt without a port anyway.
  const int port = url.port(-1);
  if (!url.userName().isEmpty() || !url.password().isEmpty() || (port != -1 && port != 80 && port != 443)) {
    throw InvalidArgument(QStringLiteral("Twitch channel URL must not include credentials or a custom port"));
  }
  // An exact comparison, not a suffix test: any subdomain other than www is refused, and so is a
  // longer host that merely ends in the domain.
  const QString host = case_fold(url.host());
  if (host != TWITCH_DOMAIN && host != QStringLiteral("www.") + TWITCH_DOMAIN) {
    throw InvalidArgument(QStringLiteral("Only public Twitch channel links are supported"));
  }
  // Empty parts are skipped so that a trailing slash is harmless, while "/name/videos" has two
  // segments and is refused.
  const QStringList segments = url.path().split(u'/', Qt::SkipEmptyParts);
  if (segments.size() != 1) throw InvalidArgument(QStringLiteral("The URL must point directly to one Twitch channel"));
  // The pattern is tested on the segment as typed and the reserved list on the folded one. Testing
  // before folding keeps out non-ASCII letters that would fold into ASCII ones.
  static const QRegularExpression channel_name(QStringLiteral("^[A-Za-z0-9_]+$"));
  const QString channel = case_fold(segments.front());
  if (!channel_name.match(segments.front()).hasMatch() || RESERVED_PATHS.contains(channel)) {
    throw InvalidArgument(QStringLiteral("The URL must point directly to a valid Twitch channel"));
  }
  return QStringLiteral("https://www.") + TWITCH_DOMAIN + u'/' + channel;
}

// Converts the engine's loosely typed JSON into a probe result. Nothing is thrown for missing or
// odd fields; a live result without an id is turned down later, in record_probe.
TwitchProbeResult probe_result_from_metadata(const QJsonObject& metadata) {
  TwitchProbeResult result;
  const QJsonValue live_status = metadata.value(QStringLiteral("live_status"));
  const QString status = live_status.isString() ? fold(live_status.toString()) : QString();
  const QJsonValue is_live = metadata.value(QStringLiteral("is_live"));
  // Either sign is enough: the boolean is_live, or a live_status of "live" or "is_live" in any
  // case.
  result.is_live = (is_live.isBool() && is_live.toBool()) || status == u"live" || status == u"is_live";
  // Comes after the live test so that an announced broadcast wins over it: is_live true together
  // with "is_upcoming" gives not live.
  if (status == u"is_upcoming" || status == u"upcoming") result.is_live = false;
  result.stream_id = trimmed_text(metadata.value(QStringLiteral("id")));
  result.title = trimmed_text(metadata.value(QStringLiteral("title")));
  // The presence of the key decides, not its value: a release_timestamp that is null gives no
  // start time, and timestamp is then not consulted.
  result.started_at = metadata.contains(QStringLiteral("release_timestamp"))
                          ? timestamp_of(metadata.value(QStringLiteral("release_timestamp")))
                          : timestamp_of(metadata.value(QStringLiteral("timestamp")));
  return result;
}

// Supplies a text for errors whose message is blank. The general Error is tested after the
// specific kinds, so a kind derived from it still gets its own name.
QString error_kind_name(const std::exception& error) {
  if (dynamic_cast<const InvalidArgument*>(&error)) return QStringLiteral("InvalidArgument");
  if (dynamic_cast<const NotFound*>(&error)) return QStringLiteral("NotFound");
  if (dynamic_cast<const FileError*>(&error)) return QStringLiteral("FileError");
  if (dynamic_cast<const SqliteError*>(&error)) return QStringLiteral("SqliteError");
  if (dynamic_cast<const Error*>(&error)) return QStringLiteral("Error");
  return QStringLiteral("RuntimeError");
}

// Doubles the wait with each attempt: 15 seconds after the first, then 30, 60, 120, 240 and 480.
// The exponent is held between 0 and 5, so a count of 0 cannot cause a negative shift and later
// attempts stay at 480, under the 600 ceiling.
double twitch_retry_delay(qint64 attempt_count) {
  const qint64 exponent = std::clamp<qint64>(attempt_count - 1, 0, 5);
  return std::min(600.0, 15.0 * static_cast<double>(qint64{1} << exponent));
}

// ---------------------------------------------------------------- store

TwitchSubscriptionStore::TwitchSubscriptionStore(const QString& path) : path_(path) {
  // SQLite creates a missing database file but not its folder, so the folder has to exist before
  // the connection opens.
  QDir().mkpath(QFileInfo(path).absolutePath());
  SqliteConnection::Options options;
  // Waits up to 5 seconds for a lock held by another connection instead of failing at once.
  options.busy_timeout_ms = 5000;
  db_ = std::make_unique<SqliteConnection>(path, options);
  migrate();
}

TwitchSubscriptionStore::~TwitchSubscriptionStore() {
  close();
}

// The store object stays usable as an object afterwards, but its queries throw because db() finds
// the connection closed.
void TwitchSubscriptionStore::close() {
  if (db_) db_->close();
}

// Queries reach the connection through here, so a call made after close() ends in a clear error
// and not in use of a closed handle. The reference must not be kept beyond the call.
SqliteConnection& TwitchSubscriptionStore::db() {
  if (!db_ || !db_->is_open()) throw Error(QStringLiteral("Twitch store is closed"));
  return *db_;
}

// Lets a caller put several statements of its own choosing under one transaction on the store's
// connection.
void TwitchSubscriptionStore::transaction(const std::function<void()>& work) {
  db().transaction(work);
}

// Brings a file of any earlier shape to the current one in a single transaction: create what is
// missing, add newer columns, then rebuild both tables if the quality CHECK is still the short
// one. The order matters, because the rebuild copies only columns that exist by then.
void TwitchSubscriptionStore::migrate() {
  SqliteConnection& c = db();
  c.transaction([&] {
    // A new file also starts with the short list. It then fails the 4320p test below and is
    // rebuilt, so new and old files end up with the same schema by the same route. For an existing
    // table this does nothing.
    c.exec(subscriptions_table(QStringLiteral("twitch_subscriptions"), OLD_QUALITY_CHECK));
    c.exec(recordings_table(QStringLiteral("twitch_recordings"), QStringLiteral("twitch_subscriptions")));
    c.exec(INDEXES);
    const std::vector<QString> columns = c.columns(QStringLiteral("twitch_subscriptions"));
    auto add_column = [&](const char* name, const char* definition) {
      // SQLite has no IF NOT EXISTS for ADD COLUMN, and adding a column twice is an error. The
      // column list was read once, before any addition, which is enough because each name is tried
      // only once.
      if (std::find(columns.begin(), columns.end(), QLatin1String(name)) != columns.end()) return;
      c.exec(QStringLiteral("ALTER TABLE twitch_subscriptions ADD COLUMN %1 %2")
                 .arg(QLatin1String(name), QLatin1String(definition)));
    };
    // SQLite accepts a NOT NULL column on an existing table only with a non-null default. The
    // defaults also fill the old rows, which become automatic, persistent video recordings in mkv.
    add_column("record_automatically", "INTEGER NOT NULL DEFAULT 1");
    add_column("persistent_follow", "INTEGER NOT NULL DEFAULT 1");
    add_column("recording_mode", "TEXT NOT NULL DEFAULT 'video'");
    add_column("video_container", "TEXT NOT NULL DEFAULT 'mkv'");
    add_column("audio_format", "TEXT NOT NULL DEFAULT 'mp3'");

    // sqlite_master keeps the text of the CREATE statement, so the quality list inside the CHECK
    // can be read from it.
    const auto definition = c.query_one(
        QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'twitch_subscriptions'"));
    // Leaves only the lambda: the columns and indexes added above still belong to the transaction
    // that is about to end.
    if (definition && definition->text(QStringLiteral("sql")).contains(QStringLiteral("4320p"))) return;

    // Rebuild both tables with the full quality list, keeping every row and id.
    const std::vector<QString> old_subscriptions = c.columns(QStringLiteral("twitch_subscriptions"));
    const std::vector<QString> old_recordings = c.columns(QStringLiteral("twitch_recordings"));
    // IF NOT EXISTS would silently accept a leftover temporary table, and its old rows would then
    // collide with the copied ids. Recordings go first because they refer to subscriptions.
    c.exec(
        QStringLiteral("DROP TABLE IF EXISTS twitch_recordings_v05; DROP TABLE IF EXISTS twitch_subscriptions_v05;"));
    c.exec(subscriptions_table(QStringLiteral("twitch_subscriptions_v05"), QUALITY_CHECK));
    c.exec(recordings_table(QStringLiteral("twitch_recordings_v05"), QStringLiteral("twitch_subscriptions_v05")));
    // Copies only columns that both tables have. One that the old table lacks is left out of the
    // INSERT and takes its default, and one that the new table lacks is dropped. Ids are among the
    // copied columns, so references stay valid.
    auto copy = [&](const QString& from, const QString& to, const std::vector<QString>& old_columns) {
      const std::vector<QString> new_columns = c.columns(to);
      QStringList shared;
      for (const QString& column : new_columns) {
        if (std::find(old_columns.begin(), old_columns.end(), column) != old_columns.end()) {
          shared << QLatin1Char('"') + column + QLatin1Char('"');
        }
      }
      const QString list = shared.join(QStringLiteral(", "));
      c.exec(QStringLiteral("INSERT INTO %1 (%2) SELECT %2 FROM %3").arg(to, list, from));
    };
    // Subscriptions are copied first, so that each copied recording finds the row it refers to.
    copy(QStringLiteral("twitch_subscriptions"), QStringLiteral("twitch_subscriptions_v05"), old_subscriptions);
    copy(QStringLiteral("twitch_recordings"), QStringLiteral("twitch_recordings_v05"), old_recordings);
    // The child table goes first: with foreign keys on, dropping a parent implicitly deletes its
    // rows, which would act on the recordings that still refer to them.
    c.exec(QStringLiteral("DROP TABLE twitch_recordings; DROP TABLE twitch_subscriptions;"));
    // Renaming the parent also renames the reference in the recordings table.
    c.exec(
        QStringLiteral("ALTER TABLE twitch_subscriptions_v05 RENAME TO twitch_subscriptions;"
                       "ALTER TABLE twitch_recordings_v05 RENAME TO twitch_recordings;"));
    // The first set of indexes went away with the dropped tables, which also freed their names.
    c.exec(INDEXES);
  });
}

// Checks all input before the transaction opens, so bad input never takes a database lock. Throws
// InvalidArgument for a bad value or a channel that is already present.
TwitchSubscription TwitchSubscriptionStore::add(const QString& channel_url, const QString& output_directory,
                                                const TwitchSubscriptionOptions& options, std::optional<double> now) {
  const QString url = normalize_twitch_channel_url(channel_url);
  const QString quality = checked_quality(options.preferred_quality);
  const QString mode = checked_mode(options.recording_mode);
  const QString container = checked_container(options.video_container);
  const QString audio = checked_audio_format(options.audio_format);
  const QString folder = checked_directory(output_directory);
  const qint64 interval = checked_interval(options.polling_interval_seconds);
  const double at = resolve_now(now);
  SqliteConnection& c = db();
  qint64 id = 0;
  c.transaction([&] {
    // Looked up first to give a message that names the channel; the UNIQUE column alone would only
    // report a failed constraint.
    if (c.query_one(QStringLiteral("SELECT id FROM twitch_subscriptions WHERE channel_url = ?"), {url})) {
      throw already_subscribed(url);
    }
    // The last three values are next poll, created and updated time. With the next poll set to
    // now, the new subscription is due at the very next round.
    c.execute(QStringLiteral("INSERT INTO twitch_subscriptions (channel_url, preferred_quality, output_directory,"
                             " recording_mode, video_container, audio_format, enabled, record_automatically,"
                             " persistent_follow, polling_interval_seconds, status, next_poll_at, created_at,"
                             " updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'unknown', ?, ?, ?)"),
              {url, quality, folder, mode, container, audio, qint64{options.enabled},
               qint64{options.record_automatically}, qint64{options.persistent_follow}, interval, at, at, at});
    // Read inside the transaction, before a later insert on this connection can replace it.
    id = c.last_insert_id();
  });
  return get(id);
}

TwitchSubscription TwitchSubscriptionStore::get(qint64 id) {
  const auto row = db().query_one(QStringLiteral("SELECT * FROM twitch_subscriptions WHERE id = ?"), {id});
  if (!row) throw missing_subscription(id);
  return to_subscription(*row);
}

// An unknown channel gives nothing, but an address that is no channel URL at all still throws.
std::optional<TwitchSubscription> TwitchSubscriptionStore::get_by_channel_url(const QString& channel_url) {
  const QString url = normalize_twitch_channel_url(channel_url);
  const auto row = db().query_one(QStringLiteral("SELECT * FROM twitch_subscriptions WHERE channel_url = ?"), {url});
  if (!row) return std::nullopt;
  return to_subscription(*row);
}

std::vector<TwitchSubscription> TwitchSubscriptionStore::list(bool enabled_only) {
  std::vector<TwitchSubscription> result;
  const QString sql = enabled_only ? QStringLiteral("SELECT * FROM twitch_subscriptions WHERE enabled = 1 ORDER BY id")
                                   : QStringLiteral("SELECT * FROM twitch_subscriptions ORDER BY id");
  for (const SqlRow& row : db().query(sql)) result.push_back(to_subscription(row));
  return result;
}

// The limit is inclusive: a poll time of 100 is due at 100. The longest overdue come first, and
// the id settles ties so that the order is stable.
std::vector<TwitchSubscription> TwitchSubscriptionStore::due(std::optional<double> now) {
  std::vector<TwitchSubscription> result;
  for (const SqlRow& row : db().query(QStringLiteral("SELECT * FROM twitch_subscriptions WHERE enabled = 1 AND"
                                                     " next_poll_at <= ? ORDER BY next_poll_at, id"),
                                      {resolve_now(now)})) {
    result.push_back(to_subscription(row));
  }
  return result;
}

// Merges the given changes over the stored row and writes all editable columns back. An unset
// field keeps its value, and a bad one throws before the UPDATE.
TwitchSubscription TwitchSubscriptionStore::update(qint64 id, const TwitchSubscriptionChanges& changes,
                                                   std::optional<double> now) {
  const double at = resolve_now(now);
  SqliteConnection& c = db();
  c.transaction([&] {
    // Read inside the transaction, so the merge starts from the current row and does not write
    // back stale values of fields the caller left alone.
    const TwitchSubscription old = get(id);
    TwitchSubscription next = old;
    if (changes.channel_url) next.channel_url = normalize_twitch_channel_url(*changes.channel_url);
    if (changes.output_directory) next.output_directory = checked_directory(*changes.output_directory);
    if (changes.preferred_quality) next.preferred_quality = checked_quality(*changes.preferred_quality);
    if (changes.recording_mode) next.recording_mode = checked_mode(*changes.recording_mode);
    if (changes.video_container) next.video_container = checked_container(*changes.video_container);
    if (changes.audio_format) next.audio_format = checked_audio_format(*changes.audio_format);
    if (changes.enabled) next.enabled = *changes.enabled;
    if (changes.record_automatically) next.record_automatically = *changes.record_automatically;
    if (changes.persistent_follow) next.persistent_follow = *changes.persistent_follow;
    if (changes.polling_interval_seconds)
      next.polling_interval_seconds = checked_interval(*changes.polling_interval_seconds);
    // The row's own id is excluded, and the query is skipped when the normalised address is
    // unchanged, so saving the same channel in another spelling is no conflict.
    if (next.channel_url != old.channel_url &&
        c.query_one(QStringLiteral("SELECT id FROM twitch_subscriptions WHERE channel_url = ? AND id <> ?"),
                    {next.channel_url, id})) {
      throw already_subscribed(next.channel_url);
    }
    const bool new_interval = next.polling_interval_seconds != old.polling_interval_seconds;
    // Switching on or changing the interval makes the subscription due now. With a next poll at
    // 1500, a change from 600 to 60 seconds made at 1000 sets it to 1000. Other edits keep the
    // planned time, so saving a new folder does not trigger a poll.
    if (next.enabled && (!old.enabled || new_interval)) next.next_poll_at = at;
    c.execute(QStringLiteral("UPDATE twitch_subscriptions SET channel_url = ?, output_directory = ?,"
                             " preferred_quality = ?, recording_mode = ?, video_container = ?, audio_format = ?,"
                             " enabled = ?, record_automatically = ?, persistent_follow = ?,"
                             " polling_interval_seconds = ?, next_poll_at = ?, updated_at = ? WHERE id = ?"),
              {next.channel_url, next.output_directory, next.preferred_quality, next.recording_mode,
               next.video_container, next.audio_format, qint64{next.enabled}, qint64{next.record_automatically},
               qint64{next.persistent_follow}, next.polling_interval_seconds, next.next_poll_at, at, id});
  });
  return get(id);
}

// The schema's ON DELETE CASCADE ties the recording rows to this one. A count of 0 deleted rows is
// the sign that the id does not exist.
void TwitchSubscriptionStore::remove(qint64 id) {
  if (db().execute(QStringLiteral("DELETE FROM twitch_subscriptions WHERE id = ?"), {id}) == 0) {
    throw missing_subscription(id);
  }
}

// Stores the outcome of one probe and returns the row, with an event if a broadcast is new.
// Comparing the old stream id and writing the new one share a transaction, so two polls of one
// broadcast cannot both report it.
PollRecord TwitchSubscriptionStore::record_probe(qint64 id, const TwitchProbeResult& result,
                                                 std::optional<double> now) {
  const double at = resolve_now(now);
  PollRecord record;
  SqliteConnection& c = db();
  c.transaction([&] {
    const TwitchSubscription old = get(id);
    // The subscription may have been switched off while the probe was running. Its row then stays
    // as it is and no event is given.
    if (!old.enabled) {
      record.subscription = old;
      return;
    }
    // Counted from the time passed in, which the monitor takes before it runs the probe: at 1000
    // with an interval of 60 the next poll is 1060, however long the probe took.
    const double next_poll = at + static_cast<double>(old.polling_interval_seconds);
    if (result.is_live) {
      const std::optional<QString> stream =
          result.stream_id ? std::optional(result.stream_id->trimmed()) : std::nullopt;
      // Without an id, broadcasts could not be told apart. The throw comes before any write, and
      // the monitor stores it as the subscription's error.
      if (!stream || stream->isEmpty()) {
        throw InvalidArgument(QStringLiteral("Live Twitch metadata did not include a stream ID"));
      }
      c.execute(QStringLiteral("UPDATE twitch_subscriptions SET status = 'live', last_error = NULL,"
                               " active_stream_id = ?, last_checked_at = ?, next_poll_at = ?, updated_at = ?"
                               " WHERE id = ?"),
                {*stream, at, next_poll, at, id});
      // Only a broadcast not seen at the last poll is news; restarts and
      // repeated polls of one broadcast report nothing.
      if (old.active_stream_id != stream) {
        // Carries the recording settings as they were when this poll was stored.
        LiveStreamEvent event;
        event.subscription_id = id;
        event.channel_url = old.channel_url;
        event.stream_id = *stream;
        event.preferred_quality = old.preferred_quality;
        event.output_directory = old.output_directory;
        event.title = result.title;
        event.started_at = result.started_at;
        event.recording_mode = old.recording_mode;
        event.video_container = old.video_container;
        event.audio_format = old.audio_format;
        record.event = event;
      }
    } else {
      // Clearing active_stream_id means that the same broadcast counts as new if it shows up live
      // again after an offline answer. Whether it is recorded again is then up to the state of its
      // recording row.
      c.execute(QStringLiteral("UPDATE twitch_subscriptions SET status = 'offline', last_error = NULL,"
                               " active_stream_id = NULL, last_checked_at = ?, next_poll_at = ?, updated_at = ?"
                               " WHERE id = ?"),
                {at, next_poll, at, id});
    }
    record.subscription = get(id);
  });
  return record;
}

// Plans the next try at the normal interval, with no growing delay. A disabled subscription is
// returned unchanged.
TwitchSubscription TwitchSubscriptionStore::record_error(qint64 id, const QString& message, std::optional<double> now) {
  const double at = resolve_now(now);
  SqliteConnection& c = db();
  c.transaction([&] {
    const TwitchSubscription old = get(id);
    if (!old.enabled) return;
    // active_stream_id is left alone on purpose of the comparison in record_probe: a failed poll
    // between two live answers for one stream does not produce a second event.
    c.execute(QStringLiteral("UPDATE twitch_subscriptions SET status = 'error', last_error = ?, last_checked_at = ?,"
                             " next_poll_at = ?, updated_at = ? WHERE id = ?"),
              {message.trimmed(), at, at + static_cast<double>(old.polling_interval_seconds), at, id});
  });
  return get(id);
}

// ---------------------------------------------------------------- recordings

std::optional<TwitchRecordingSession> TwitchSubscriptionStore::latest_recording(
    qint64 subscription_id, const std::optional<QString>& stream_id) {
  // With a stream id the UNIQUE rule allows at most one match; without one, the highest id is the
  // broadcast first recorded last.
  const auto row = stream_id
                       ? db().query_one(QStringLiteral("SELECT * FROM twitch_recordings WHERE subscription_id = ? AND"
                                                       " stream_id = ? ORDER BY id DESC LIMIT 1"),
                                        {subscription_id, *stream_id})
                       : db().query_one(QStringLiteral("SELECT * FROM twitch_recordings WHERE subscription_id = ?"
                                                       " ORDER BY id DESC LIMIT 1"),
                                        {subscription_id});
  if (!row) return std::nullopt;
  return to_session(*row);
}

TwitchRecordingSession TwitchSubscriptionStore::get_recording(qint64 id) {
  const auto row = db().query_one(QStringLiteral("SELECT * FROM twitch_recordings WHERE id = ?"), {id});
  if (!row) throw missing_recording(id);
  return to_session(*row);
}

// Meant for startup, before any recorder runs: it takes each row still marked starting or
// recording for a leftover, so a call during a recording would mark that one as interrupted too.
// Gives back the number of rows changed.
int TwitchSubscriptionStore::recover_interrupted_recordings(std::optional<double> now) {
  const double at = resolve_now(now);
  int count = 0;
  SqliteConnection& c = db();
  c.transaction([&] {
    // A retry time of now lets the claim succeed at once. Rows in retry_wait are not touched and
    // keep their own time, and user-stopped ones stay stopped.
    count = c.execute(QStringLiteral("UPDATE twitch_recordings SET state = 'interrupted', next_retry_at = ?,"
                                     " last_error = ?, updated_at = ? WHERE state IN ('starting', 'recording')"
                                     " AND stopped_by_user = 0"),
                      {at, TWITCH_INTERRUPTED_TEXT, at});
  });
  return count;
}

// The gate for starting a recorder. Gives the row, already set to starting, to the one caller that
// may record, and nothing if the broadcast is being recorded, is done, was stopped by the user or
// must still wait.
std::optional<TwitchRecordingSession> TwitchSubscriptionStore::claim_recording_start(const LiveStreamEvent& event,
                                                                                     std::optional<double> now) {
  const double at = resolve_now(now);
  std::optional<qint64> claimed;
  SqliteConnection& c = db();
  // One immediate transaction: two threads that see the same broadcast can
  // never both claim it.
  c.transaction([&] {
    const auto session = latest_recording(event.subscription_id, event.stream_id);
    if (!session) {
      // The count starts at 1 for this first attempt, so a failure of it waits 15 seconds.
      c.execute(QStringLiteral("INSERT INTO twitch_recordings (subscription_id, stream_id, title, state,"
                               " attempt_count, started_at, last_heartbeat_at, created_at, updated_at)"
                               " VALUES (?, ?, ?, 'starting', 1, ?, ?, ?, ?)"),
                {event.subscription_id, event.stream_id, optional_value(event.title), at, at, at, at});
      claimed = c.last_insert_id();
      return;
    }
    static const QSet<QString> busy_or_done{QStringLiteral("starting"), QStringLiteral("recording"),
                                            QStringLiteral("finished"), QStringLiteral("stopped")};
    // This leaves retry_wait, error and interrupted as states that can be claimed again.
    if (session->stopped_by_user || busy_or_done.contains(session->state)) return;
    // A retry time equal to now is good enough, and a row without one can be claimed immediately.
    if (session->next_retry_at && *session->next_retry_at > at) return;
    const std::optional<QString> title = event.title ? event.title : session->title;
    // Reuses the row: started_at now means the start of this attempt, while downloaded bytes and
    // destination stay from earlier ones. Raising the count from 1 to 2 makes the next failure
    // wait 30 seconds. A missing title in the event keeps the known one.
    c.execute(QStringLiteral("UPDATE twitch_recordings SET state = 'starting', attempt_count = attempt_count + 1,"
                             " next_retry_at = NULL, last_error = NULL, title = ?, started_at = ?,"
                             " last_heartbeat_at = ?, updated_at = ? WHERE id = ?"),
              {optional_value(title), at, at, at, session->id});
    claimed = session->id;
  });
  if (!claimed) return std::nullopt;
  return get_recording(*claimed);
}

// Writes a state without judging whether the step from the old one makes sense; callers are
// responsible for the order. The update also counts as a heartbeat.
TwitchRecordingSession TwitchSubscriptionStore::set_recording_state(qint64 id, const QString& state,
                                                                    const std::optional<QString>& destination,
                                                                    const std::optional<QString>& detail,
                                                                    std::optional<bool> stopped_by_user,
                                                                    std::optional<double> now) {
  if (!TWITCH_RECORDING_STATES.contains(state)) {
    throw InvalidArgument(QStringLiteral("Unknown Twitch recording state: ") + state);
  }
  const double at = resolve_now(now);
  SqliteConnection& c = db();
  c.transaction([&] {
    const TwitchRecordingSession old = get_recording(id);
    // Only these states set the end time. Others, retry_wait and interrupted included, keep what
    // was stored.
    const bool ends = state == u"finished" || state == u"stopped" || state == u"error";
    // Absent arguments differ in effect: no destination or stop flag keeps the stored value, but
    // no detail clears last_error.
    c.execute(QStringLiteral("UPDATE twitch_recordings SET state = ?, ended_at = ?, destination = ?, last_error = ?,"
                             " stopped_by_user = ?, last_heartbeat_at = ?, updated_at = ? WHERE id = ?"),
              {state, ends ? SqlValue(at) : optional_value(old.ended_at),
               destination ? SqlValue(*destination) : optional_value(old.destination), optional_value(detail),
               qint64{stopped_by_user.value_or(old.stopped_by_user)}, at, at, id});
  });
  return get_recording(id);
}

TwitchRecordingSession TwitchSubscriptionStore::update_recording_progress(qint64 id, qint64 downloaded_bytes,
                                                                          std::optional<double> speed,
                                                                          std::optional<double> now) {
  const double at = resolve_now(now);
  // The byte count never falls: with 5000 stored, a report of 1200 from a restarted recorder
  // leaves 5000. An unknown speed is stored as NULL and replaces the last one. One statement does
  // the comparison and the write, so no separate read is needed.
  if (db().execute(QStringLiteral("UPDATE twitch_recordings SET downloaded_bytes = MAX(downloaded_bytes, ?),"
                                  " speed_bytes_per_second = ?, last_heartbeat_at = ?, updated_at = ? WHERE id = ?"),
                   {std::max<qint64>(0, downloaded_bytes), optional_value(speed), at, at, id}) == 0) {
    throw missing_recording(id);
  }
  return get_recording(id);
}

// Plans the next attempt from the number of attempts so far. The count itself is raised only when
// the retry is claimed.
TwitchRecordingSession TwitchSubscriptionStore::schedule_recording_retry(qint64 id, const QString& error,
                                                                         std::optional<double> now) {
  const double at = resolve_now(now);
  SqliteConnection& c = db();
  c.transaction([&] {
    const TwitchRecordingSession old = get_recording(id);
    // A user stop wins over a recorder failure that is reported after it; the row is returned as
    // it stands.
    if (old.stopped_by_user) return;
    // With three attempts made and a failure at 1000, the delay is 60 seconds and the retry time
    // 1060.
    c.execute(QStringLiteral("UPDATE twitch_recordings SET state = 'retry_wait', last_error = ?, next_retry_at = ?,"
                             " last_heartbeat_at = ?, updated_at = ? WHERE id = ?"),
              {error, at + twitch_retry_delay(old.attempt_count), at, at, id});
  });
  return get_recording(id);
}

// The user flag matters more than the state here: claiming, startup recovery and retry planning
// all test it, so this broadcast is not picked up again. The stored destination is kept.
TwitchRecordingSession TwitchSubscriptionStore::stop_recording(qint64 id, std::optional<double> now) {
  return set_recording_state(id, QStringLiteral("stopped"), std::nullopt, TWITCH_USER_STOP_TEXT, true, now);
}

// ---------------------------------------------------------------- monitor

std::vector<LiveStreamEvent> TwitchMonitor::poll_due(std::optional<double> now) {
  // One time serves the whole round, so a subscription found due is still due when polled below,
  // and a slow probe does not shift the times of those after it.
  const double at = resolve_now(now);
  std::vector<LiveStreamEvent> events;
  for (const TwitchSubscription& subscription : store_.due(at)) {
    if (auto event = poll_subscription(subscription.id, at)) events.push_back(std::move(*event));
  }
  return events;
}

// Force skips only the waiting time; a disabled subscription is not probed even then.
std::optional<LiveStreamEvent> TwitchMonitor::poll_subscription(qint64 id, std::optional<double> now, bool force) {
  const double at = resolve_now(now);
  const TwitchSubscription subscription = store_.get(id);
  if (!subscription.enabled || (!force && subscription.next_poll_at > at)) return std::nullopt;
  try {
    // The probe runs outside any store transaction, so a slow answer does not hold a database
    // lock.
    const TwitchProbeAnswer answer = runner_(subscription.channel_url);
    // A runner may answer with a finished result or with raw engine metadata, which is converted
    // first.
    const TwitchProbeResult result = std::holds_alternative<TwitchProbeResult>(answer)
                                         ? std::get<TwitchProbeResult>(answer)
                                         : probe_result_from_metadata(std::get<QJsonObject>(answer));
    // Stands inside the try so that a failure to store the result, such as a live answer without a
    // stream id, is recorded like a failed probe.
    return store_.record_probe(id, result, at).event;
  } catch (const std::exception& error) {
    // Stored, not thrown: the subscription is tried again at its next poll.
    QString message = error_message(error).trimmed();
    // Keeps last_error from being blank, so that the error status has some text to go with it.
    if (message.isEmpty()) message = error_kind_name(error);
    store_.record_error(id, message, at);
    return std::nullopt;
  }
}

}  // namespace velmora
