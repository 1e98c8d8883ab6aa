#pragma once

// Earlier versions kept Twitch follows in their own database. The durable ones
// are copied once into the live store, so the platform-neutral scheduler
// watches them; one-shot captures (stored there as hidden subscriptions) never
// are. The old file is only ever opened read-only.

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>
#include <vector>

#include "live/live_store.h"

namespace velmora {

class TwitchSubscriptionStore;

// Live-store meta key recording that the copy has run completely.
inline const QString MIGRATION_KEY = QStringLiteral("legacy_twitch_follows_v1");
inline const QString MIGRATION_COMPLETE = QStringLiteral("complete");

struct LegacyTwitchFollowCandidate {
  std::optional<qint64> legacy_id;
  QString channel_key;
  QString canonical_url;
  std::optional<QString> display_name;
  bool enabled = true;
  bool auto_record = true;
  qint64 poll_interval_seconds = DEFAULT_POLL_INTERVAL_SECONDS;
  QString preferred_quality;
  QString output_directory;
  RecordingMode recording_mode = RecordingMode::video;
  QString video_container;
  QString audio_format;
  double next_check_at = 0;

  bool operator==(const LegacyTwitchFollowCandidate&) const = default;
};

struct LiveMigrationReport {
  int migrated = 0;
  int updated = 0;
  int skipped = 0;
  QStringList errors;
};

// Rows (column name to value, as read from the old table) to candidates.
// Throws InvalidArgument for the first row that cannot be copied.
std::vector<LegacyTwitchFollowCandidate> legacy_twitch_follow_candidates(const std::vector<QVariantMap>& rows,
                                                                         std::optional<double> now = std::nullopt);

// The candidates in the old database, changing nothing; none when the file or
// its table is missing. Throws InvalidArgument, FileError or SqliteError.
std::vector<LegacyTwitchFollowCandidate> inspect_legacy_twitch_follows(const QString& database_path,
                                                                       std::optional<double> now = std::nullopt);

// Copies the durable follows once. Never throws: every problem is in the report.
LiveMigrationReport migrate_legacy_twitch_follows(const QString& legacy_database, LiveStore& store);

// What start-up did to the two stores, for the controller to report.
struct LegacyStartupResult {
  int discarded_one_shots = 0;  // live-store captures plus Twitch one-shot subscriptions
  LiveMigrationReport migration;
  int disabled_subscriptions = 0;
  int moved_to_temp_folder = 0;
};

// The start-up order of the two stores: forget the last run's one-shot
// captures, delete every Twitch subscription that is not a durable follow,
// copy the follows, then (only when the copy reported no errors) disable every
// durable subscription whose channel now has a live follow, and point every
// subscription at `live_temp_folder`, moving the pieces of its unfinished
// recording there too (one that cannot move keeps its old folder).
LegacyStartupResult prepare_live_stores_at_startup(TwitchSubscriptionStore& twitch, LiveStore& live,
                                                   const QString& live_temp_folder);

}  // namespace velmora
