/*
 * Runs at program start and hands the Twitch subscriptions of the older service over to the live
 * store. `prepare_live_stores_at_startup` first drops one-shot captures, then has the old table
 * read through a separate read-only connection; each row kept is checked, turned into a candidate
 * and written as a channel with its follow. Only after a copy without errors are the matching old
 * subscriptions switched off. A mark in the live store ends the copying; until it is set, every
 * start repeats it and updates follows that already exist. Last, the old subscriptions are pointed
 * at the temporary folder, together with their unfinished pieces.
 */
#include "live/legacy_follow_migration.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QUrl>
#include <cmath>

#include "base/download_layout.h"
#include "base/errors.h"
#include "base/site_domains.h"
#include "base/sqlite.h"
#include "base/text.h"
#include "live/live_platforms.h"
#include "live/twitch_finaliser.h"
#include "live/twitch_store.h"

namespace velmora {
namespace {

// These names serve as SELECT text and as keys of the row maps. A table may lack some of them:
// only those present are read, and `candidate_of` fills the gaps with defaults, except for the
// channel address and the output folder, which are required.
const QStringList WANTED_COLUMNS{
    QStringLiteral("id"),
    QStringLiteral("channel_url"),
    QStringLiteral("preferred_quality"),
    QStringLiteral("output_directory"),
    QStringLiteral("enabled"),
    QStringLiteral("record_automatically"),
    QStringLiteral("persistent_follow"),
    QStringLiteral("polling_interval_seconds"),
    QStringLiteral("next_poll_at"),
    QStringLiteral("recording_mode"),
    QStringLiteral("video_container"),
    QStringLiteral("audio_format"),
};

// Truth as the old program read its columns: NULL, 0 and "" are false.
bool truthy(const QVariant& value) {
  // Text counts as true as soon as it is not empty, so a 0 stored as text is true while the number
  // 0 is false.
  if (!value.isValid() || value.isNull()) return false;
  if (value.typeId() == QMetaType::QString) return !value.toString().isEmpty();
  if (value.typeId() == QMetaType::Double) return value.toDouble() != 0.0;
  return value.toLongLong() != 0;
}

// A missing column and a stored NULL differ: without the column the flag is on, with NULL in it
// the flag is off.
bool flag(const QVariantMap& row, const QString& column) {
  return row.contains(column) ? truthy(row.value(column)) : true;
}

std::optional<qint64> whole_number(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return std::nullopt;
  bool ok = false;
  if (value.typeId() == QMetaType::Double) {
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::floor(number) != number) return std::nullopt;
    return static_cast<qint64>(number);
  }
  const qint64 number = value.toString().trimmed().toLongLong(&ok);
  if (!ok) return std::nullopt;
  return number;
}

// The fallback stands in only for a column the table lacks. A column that exists but holds NULL or
// blanks throws, so a damaged value is reported rather than replaced by a default.
QString required_text(const QVariantMap& row, const QString& column, const QString& fallback) {
  const QVariant value = row.value(column, fallback);
  const QString text = value.isNull() ? QString() : value.toString().trimmed();
  if (text.isEmpty()) throw InvalidArgument(column + QStringLiteral(" is required"));
  return text;
}

// Bytes are read as UTF-8 text. NULL becomes an invalid variant, yet its key still enters the row
// map, which is how later checks tell NULL from a missing column.
QVariant to_variant(const SqlValue& value) {
  if (const auto* i = std::get_if<qint64>(&value)) return *i;
  if (const auto* d = std::get_if<double>(&value)) return *d;
  if (const auto* t = std::get_if<QString>(&value)) return *t;
  if (const auto* b = std::get_if<QByteArray>(&value)) return QString::fromUtf8(*b);
  return QVariant();
}

LegacyTwitchFollowCandidate candidate_of(const QVariantMap& row, double now) {
  const QVariant raw_url = row.value(QStringLiteral("channel_url"));
  const QString url = normalize_public_url(raw_url.isNull() ? QString() : raw_url.toString());
  const QStringList segments = QUrl(url).path().split(u'/', Qt::SkipEmptyParts);
  // Exactly one path segment may follow the host: `/Name` passes and becomes the channel, while
  // `/Name/videos` or a bare host throws.
  if (segments.size() != 1) {
    throw InvalidArgument(QStringLiteral("Legacy Twitch row does not identify one channel: ") + url);
  }
  LegacyTwitchFollowCandidate c;
  c.legacy_id = whole_number(row.value(QStringLiteral("id")));
  c.channel_key = normalize_channel_key(live_platform_id::TWITCH, segments.front());
  c.canonical_url = QStringLiteral("https://www.") + TWITCH_DOMAIN + u'/' + case_fold(segments.front());
  c.enabled = flag(row, QStringLiteral("enabled"));
  c.auto_record = flag(row, QStringLiteral("record_automatically"));
  // Without the column the candidate keeps its default interval. With it, NULL, 0, -5 and 2.5 are
  // all refused, while 60 and 60.0 both give 60.
  if (row.contains(QStringLiteral("polling_interval_seconds"))) {
    const auto interval = whole_number(row.value(QStringLiteral("polling_interval_seconds")));
    if (!interval || *interval <= 0) {
      throw InvalidArgument(QStringLiteral("poll_interval_seconds must be a positive integer"));
    }
    c.poll_interval_seconds = *interval;
  }
  c.preferred_quality = case_fold(required_text(row, QStringLiteral("preferred_quality"), QStringLiteral("best")));
  c.output_directory = required_text(row, QStringLiteral("output_directory"), QString());
  c.recording_mode =
      parse_recording_mode(required_text(row, QStringLiteral("recording_mode"), QStringLiteral("video")));
  c.video_container = case_fold(required_text(row, QStringLiteral("video_container"), QStringLiteral("mkv")));
  c.audio_format = case_fold(required_text(row, QStringLiteral("audio_format"), QStringLiteral("mp3")));
  const QVariant next = row.value(QStringLiteral("next_poll_at"));
  // `ok` stays false for NULL and for text that is no number, so these and a non-finite value give
  // `now`. A stored 0 parses and stays 0.
  bool ok = false;
  const double at = next.isNull() ? 0.0 : next.toDouble(&ok);
  c.next_check_at = ok && std::isfinite(at) ? at : now;
  return c;
}

double wall_now() {
  return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

}  // namespace

std::vector<LegacyTwitchFollowCandidate> legacy_twitch_follow_candidates(const std::vector<QVariantMap>& rows,
                                                                         std::optional<double> now) {
  const double at = now.value_or(wall_now());
  std::vector<LegacyTwitchFollowCandidate> candidates;
  for (const QVariantMap& row : rows) {
    // Older versions kept one-shot captures as hidden subscriptions: copying
    // one would turn it into a follow.
    if (row.contains(QStringLiteral("persistent_follow")) && !truthy(row.value(QStringLiteral("persistent_follow")))) {
      continue;
    }
    // An invalid row throws out of the loop, so the caller gets either all candidates or none.
    candidates.push_back(candidate_of(row, at));
  }
  return candidates;
}

std::vector<LegacyTwitchFollowCandidate> inspect_legacy_twitch_follows(const QString& database_path,
                                                                       std::optional<double> now) {
  const QString path = QFileInfo(expand_home(database_path)).absoluteFilePath();
  if (!QFileInfo(path).isFile()) return {};
  // A reader of a WAL database must create its shared-memory index and an
  // empty log. When no connection had the file open before, they are removed
  // again afterwards, so the old folder is left exactly as it was.
  QStringList created_side_files;
  for (const char* suffix : {"-wal", "-shm"}) {
    const QString side = path + QLatin1String(suffix);
    if (!QFileInfo::exists(side)) created_side_files << side;
  }
  const auto remove_side_files = [&] {
    // Both files must have been absent before, and the log, first in the list, must still be
    // empty: a log with content holds another connection's data. A side file that was never
    // created counts as size 0, and removing it simply fails.
    if (created_side_files.size() != 2 || QFileInfo(created_side_files.front()).size() != 0) return;
    for (const QString& side : created_side_files) QFile::remove(side);
  };
  std::vector<QVariantMap> rows;
  try {
    // Read-only by URI: the old file is never written, not even its journal mode.
    SqliteConnection::Options options;
    options.read_only = true;
    SqliteConnection db(path, options);
    if (!db.table_exists(QStringLiteral("twitch_subscriptions"))) {
      db.close();
      remove_side_files();
      return {};
    }
    const std::vector<QString> present = db.columns(QStringLiteral("twitch_subscriptions"));
    QStringList columns;
    // Looping over the wanted names, not the table's, fixes the order: value i of a result row
    // belongs to `columns.at(i)` below.
    for (const QString& column : WANTED_COLUMNS) {
      if (std::find(present.begin(), present.end(), column) != present.end()) columns << column;
    }
    if (!columns.contains(QStringLiteral("channel_url")) || !columns.contains(QStringLiteral("output_directory"))) {
      throw InvalidArgument(QStringLiteral("Legacy twitch_subscriptions schema is missing required columns"));
    }
    // Ordered by id, two rows for one channel are applied in a fixed order, and the later one's
    // values win in `migrate_legacy_twitch_follows`.
    const QString order = columns.contains(QStringLiteral("id")) ? QStringLiteral(" ORDER BY id") : QString();
    for (const SqlRow& row :
         db.query(QStringLiteral("SELECT %1 FROM twitch_subscriptions%2").arg(columns.join(u", "), order))) {
      QVariantMap map;
      for (int i = 0; i < row.size(); ++i) map.insert(columns.at(i), to_variant(row.at(i)));
      rows.push_back(std::move(map));
    }
    db.close();
  } catch (...) {
    remove_side_files();
    throw;
  }
  remove_side_files();
  return legacy_twitch_follow_candidates(rows, now);
}

LiveMigrationReport migrate_legacy_twitch_follows(const QString& legacy_database, LiveStore& store) {
  LiveMigrationReport report;
  std::vector<LegacyTwitchFollowCandidate> candidates;
  try {
    // `skipped` is a yes-or-no mark for the whole run, not a count of rows; it is also set below
    // when there was nothing to copy.
    if (store.get_meta(MIGRATION_KEY) == MIGRATION_COMPLETE) {
      report.skipped = 1;
      return report;
    }
    candidates = inspect_legacy_twitch_follows(legacy_database);
  } catch (const std::exception& error) {
    // A broken old file must not stop the program: it is reported, and the
    // copy is tried again at the next start.
    report.errors << error_message(error);
    return report;
  }
  for (const LegacyTwitchFollowCandidate& candidate : candidates) {
    try {
      // Channel and follow together, so a failure leaves no half-copied follow.
      store.transaction([&] {
        const LiveChannel channel = store.upsert_channel(live_platform_id::TWITCH, candidate.channel_key,
                                                         candidate.canonical_url, candidate.display_name);
        FollowSettings settings;
        settings.enabled = candidate.enabled;
        settings.auto_record = candidate.auto_record;
        settings.poll_interval_seconds = candidate.poll_interval_seconds;
        settings.preferred_quality = candidate.preferred_quality;
        settings.recording_mode = candidate.recording_mode;
        settings.video_container = candidate.video_container;
        settings.audio_format = candidate.audio_format;
        // A repeat after a partial failure finds the follow made last time and overwrites it with
        // the old values instead of adding a second one. With three channels of which the second
        // failed, the next run counts two as updated and, if it now succeeds, one as migrated.
        if (const auto existing = store.find_follow_for_channel(channel.id)) {
          FollowChanges changes;
          changes.enabled = settings.enabled;
          changes.auto_record = settings.auto_record;
          changes.poll_interval_seconds = settings.poll_interval_seconds;
          changes.preferred_quality = settings.preferred_quality;
          changes.output_directory = candidate.output_directory;
          changes.recording_mode = settings.recording_mode;
          changes.video_container = settings.video_container;
          changes.audio_format = settings.audio_format;
          store.update_follow(existing->id, changes);
          ++report.updated;
        } else {
          store.create_follow(channel.id, candidate.output_directory, settings);
          ++report.migrated;
        }
      });
    } catch (const std::exception& error) {
      report.errors << candidate.canonical_url + QStringLiteral(": ") + error_message(error);
    }
  }
  // The mark is set only when every candidate went through, an empty list included. If writing the
  // mark itself fails, that is an error too, which also keeps the caller from switching
  // subscriptions off.
  if (report.errors.isEmpty()) {
    try {
      store.set_meta(MIGRATION_KEY, MIGRATION_COMPLETE);
    } catch (const std::exception& error) {
      report.errors << error_message(error);
    }
  }
  if (candidates.empty()) report.skipped = 1;
  return report;
}

namespace {

// An unfinished recording's pieces move with its subscription: the service
// looks for them in the subscription's folder when it finishes the recording.
// False when one could not be moved; the subscription then keeps its folder.
bool move_unfinished_pieces(TwitchSubscriptionStore& twitch, const TwitchSubscription& subscription,
                            const QString& folder) {
  const auto session = twitch.latest_recording(subscription.id);
  // Without a recording, or when the latest one is finished or stopped, nothing has to move and
  // the folder may change.
  if (!session || session->state == u"finished" || session->state == u"stopped") return true;
  const QStringList pieces =
      broadcast_pieces(subscription.output_directory, session->stream_id, QStringLiteral(".finalizing."));
  if (!pieces.isEmpty() && !QDir().mkpath(folder)) return false;
  for (const QString& piece : pieces) {
    const QString target = QDir(folder).filePath(QFileInfo(piece).fileName());
    if (QFileInfo::exists(target) || !QFile::rename(piece, target)) return false;
  }
  return true;
}

}  // namespace

LegacyStartupResult prepare_live_stores_at_startup(TwitchSubscriptionStore& twitch, LiveStore& live,
                                                   const QString& live_temp_folder) {
  LegacyStartupResult result;
  result.discarded_one_shots = live.clear_transient_captures();
  twitch.transaction([&] {
    for (const TwitchSubscription& subscription : twitch.list()) {
      if (subscription.persistent_follow) continue;
      twitch.remove(subscription.id);
      ++result.discarded_one_shots;
    }
  });
  // The subscription store's own file is the old database. The removal above is committed by now,
  // so the separate reader no longer finds the one-shots.
  result.migration = migrate_legacy_twitch_follows(twitch.path(), live);
  // With errors the old service keeps its channels, since some may have no follow yet. An earlier
  // completed copy also passes here with an empty error list, so this step repeats at later starts
  // and covers follows added since.
  if (result.migration.errors.isEmpty()) {
    QSet<QString> followed;
    for (const LiveFollow& follow : live.list_follows()) {
      const LiveChannel channel = live.get_channel(follow.channel_id);
      if (channel.platform == live_platform_id::TWITCH) followed.insert(case_fold(channel.channel_key));
    }
    // The older service must not record a channel the scheduler now watches.
    twitch.transaction([&] {
      for (const TwitchSubscription& subscription : twitch.list(true)) {
        QString key;
        try {
          key = channel_key_from_url(live_platform_id::TWITCH, subscription.channel_url);
        } catch (const std::exception&) {
          continue;
        }
        if (!followed.contains(key)) continue;
        twitch.update(subscription.id, {.enabled = false});
        ++result.disabled_subscriptions;
      }
    });
  }
  const QString folder = QDir::cleanPath(live_temp_folder);
  twitch.transaction([&] {
    for (const TwitchSubscription& subscription : twitch.list()) {
      if (QDir::cleanPath(subscription.output_directory) == folder) continue;
      // The files move before the record changes: the other way round, a failed move would leave
      // the service looking in a folder without the pieces. A subscription passed over here is
      // tried again at the next start.
      if (!move_unfinished_pieces(twitch, subscription, live_temp_folder)) continue;
      twitch.update(subscription.id, {.output_directory = live_temp_folder});
      ++result.moved_to_temp_folder;
    }
  });
  return result;
}

}  // namespace velmora
