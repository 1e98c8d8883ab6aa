// The older Twitch-only service's side of the live bridge: its wiring, its
// rows in the live table ("legacy:{id}") and the user's actions on them, and
// the move of queued Twitch channel links into live recording.

#include <QFileInfo>
#include <set>

#include "app/settings.h"
#include "base/errors.h"
#include "base/process.h"
#include "base/text.h"
#include "controller/live_bridge.h"
#include "controller/reporter.h"
#include "planning/queue.h"

namespace velmora {
namespace {

// A status in this set does two jobs in legacy_rows: it passes the active_only filter, and it
// makes the row point at the temporary folder instead of the finished file's folder.
const QSet<QString> LEGACY_ACTIVE_STATUSES{QStringLiteral("recording"), QStringLiteral("starting"),
                                           QStringLiteral("finalizing"), QStringLiteral("stopping")};

}  // namespace

// Builds the chain in the order recorder, finaliser, service, because the service is constructed
// from the recorder and calls the finaliser through its callback. twitch_ is dereferenced here, so
// the Twitch store must be open before the call. The lambdas capture this, which ties all three
// objects to the lifetime of the bridge.
void LiveBridge::make_twitch_service(const Settings& settings) {
  // Calling an empty std::function would throw, so a missing function counts as no engine and
  // gives an empty path.
  const QString engine = parts_.engine_executable ? parts_.engine_executable() : QString();
  twitch_recorder_ = std::make_unique<TwitchLiveRecorder>(engine, parts_.ffmpeg);
  TwitchFinaliser::Parts finishing;
  finishing.live_output_directory = [this] { return live_output_directory(); };
  // Takes a new snapshot at each call instead of capturing the settings argument, so a choice
  // saved while the service exists is seen the next time the finaliser asks.
  finishing.channel_subfolders = [this] { return parts_.settings.snapshot().live_channel_subfolders; };
  finishing.ffmpeg = parts_.ffmpeg;
  finishing.log = [this](const QString& text) { parts_.reporter.log(text); };
  finishing.status = [this](const QString& text) { parts_.reporter.status(text); };
  // The finaliser exists before twitch_service_ is assigned, hence the null check; until then no
  // discard counts as requested.
  finishing.force_discard_requested = [this](qint64 id) {
    return twitch_service_ && twitch_service_->force_discard_requested(id);
  };
  twitch_finaliser_ = std::make_unique<TwitchFinaliser>(std::move(finishing));
  // The store and the recorder come first, then the probe, where a supplied one wins over the
  // engine's, then the finalising step.
  TwitchLiveService::Parts service{
      *twitch_, *twitch_recorder_,
      parts_.twitch_probe ? parts_.twitch_probe : TwitchProbeRunner(YtDlpTwitchProbe(engine)),
      [this](const LiveStreamEvent& event, const std::optional<QString>& file, bool merge) {
        return twitch_finaliser_->finalize(event, file, merge);
      }};
  service.log = [this](const QString& text) { parts_.reporter.log(text); };
  service.notify = [this](const QString& title, const QString& text) {
    parts_.reporter.notify(QStringLiteral("live"), title, text);
  };
  service.state_changed = [this] { refresh_live(); };
  service.on_size_warning = [this](const LiveRecordingState& state) {
    // Divides by 2^30 and keeps one decimal: 5368709120 bytes are reported as 5.0 GB.
    const QString text = QStringLiteral("Live-Aufnahme %1 hat %2 GB erreicht.")
                             .arg(state.channel_url)
                             .arg(static_cast<double>(state.downloaded_bytes) / 1073741824.0, 0, 'f', 1);
    parts_.reporter.log(text);
    parts_.reporter.status(text);
    parts_.reporter.notify(QStringLiteral("live"), QStringLiteral("Live-Aufnahme: Dateigröße"), text);
  };
  // A raw pointer: lifecycle_ keeps the ownership. It is declared before twitch_service_ in the
  // class, so member destruction ends the service first.
  service.lifecycle = lifecycle_.get();
  twitch_service_ = std::make_unique<TwitchLiveService>(std::move(service));
  twitch_service_->configure(settings.live_size_warning_enabled, settings.live_size_warning_bytes,
                             settings.live_prevent_sleep, settings.live_block_shutdown);
}

// Does nothing without the service, after closing or while the monitor already runs, so it can be
// called again whenever the conditions for a start may have changed.
void LiveBridge::ensure_twitch_running() {
  if (!twitch_service_ || closed_ || twitch_service_->monitor_running()) return;
  const QString engine = parts_.engine_executable ? parts_.engine_executable() : QString();
  // A path alone is not enough: the file must exist at this moment, otherwise the monitor is not
  // started.
  if (parts_.settings.snapshot().live_enabled && !engine.isEmpty() && QFileInfo(engine).isFile()) {
    twitch_service_->start();
  } else if (!twitch_->list(true).empty()) {
    parts_.reporter.log(QStringLiteral(
        "Twitch-Folgen sind gespeichert. Die Überwachung startet nach Installation der Download-Engine."));
  }
}

// Each matching row is deleted from the queue, then added as a capture, and put back if adding
// fails. Only rows whose capture was added are counted.
int LiveBridge::move_pending_twitch_links(DownloadQueue& queue) {
  const Settings settings = parts_.settings.snapshot();
  int moved = 0;
  for (const QueueItem& row : queue.list_items(QStringList{queue_status::PENDING, queue_status::RETRY_WAIT})) {
    try {
      // Serves only as a test, its result is dropped: InvalidArgument means the row is no Twitch
      // channel link and stays in the queue untouched.
      normalize_twitch_channel_url(row.value);
    } catch (const InvalidArgument&) {
      continue;
    }
    LiveOneShotOptions options;
    const bool audio = row.media_type == u"audio";
    options.recording_mode = audio ? QStringLiteral("audio") : QStringLiteral("video");
    // The quality stored in a video row is not carried over; a row asking for 720p is captured as
    // best too.
    options.preferred_quality = QStringLiteral("best");
    const QString format = case_fold(row.format_or_quality);
    // An audio row keeps its format only if it is one of these three: "MP3" folds to "mp3" and
    // stays, while "m4a" falls back to the live setting. Video rows get the live setting as well.
    options.audio_format =
        audio && (format == u"mp3" || format == u"wav" || format == u"flac") ? format : settings.live_audio_format;
    options.video_container = settings.live_video_container;
    // The row goes first, and only while it still waits: one the scheduler
    // claimed meanwhile stays a download and gets no capture beside it.
    if (!queue.transition(row.id, row.status, QueueTransition::deleted())) continue;
    try {
      add_live_one_shot(row.value, options);
      ++moved;
    } catch (const std::exception& error) {
      parts_.reporter.log(QStringLiteral("Twitch-Link konnte nicht in Live verschoben werden: %1 (%2)")
                              .arg(row.value, error_message(error)));
      // Not recordable after all: the link waits in the queue again.
      try {
        // Creates a new row from these five values, since the old one is already deleted; its
        // title and attempt count do not come back.
        queue.enqueue(row.value, row.kind, row.media_type, row.format_or_quality, row.output_directory);
      } catch (const std::exception& again) {
        // Neither the queue nor live recording holds the link now, so this log line keeps its text
        // for the user. The loop goes on with the next row.
        parts_.reporter.log(QStringLiteral("Twitch-Link ging verloren: %1 (%2)").arg(row.value, error_message(again)));
      }
    }
  }
  if (moved > 0) ensure_running();
  return moved;
}

// Collects the ids of persistent follows first, then filters the service's snapshot by status and
// by those ids. With "recording" as status, one-shot 8 becomes "legacy:8", but persistent follow 7
// is skipped when recording_status(7) is empty.
std::vector<LiveRow> LiveBridge::legacy_rows(bool active_only) {
  std::vector<LiveRow> rows;
  if (closed_ || !twitch_service_) return rows;
  std::set<qint64> durable;
  for (const TwitchSubscription& subscription : twitch_->list()) {
    if (subscription.persistent_follow) durable.insert(subscription.id);
  }
  const QSet<QString>& wanted = active_only ? LEGACY_ACTIVE_STATUSES : visible_statuses();
  for (const QVariantMap& map : twitch_service_->snapshot_rows()) {
    const qint64 id = map.value(QStringLiteral("id")).toLongLong();
    const QString status = map.value(QStringLiteral("status")).toString();
    if (!wanted.contains(status)) continue;
    // A durable follow belongs to the scheduler now; only a recording the
    // service still makes of it in this run (its copy into the live store
    // failed) shows, since it runs and counts as running. A stale session of
    // an earlier run is neither shown nor counted.
    if (durable.count(id) && twitch_service_->recording_status(id).isEmpty()) continue;
    LiveRow row;
    row.id = QStringLiteral("legacy:%1").arg(id);
    row.platform = map.value(QStringLiteral("platform")).toString();
    row.channel_url = map.value(QStringLiteral("channel_url")).toString();
    // Takes the text after the last slash, so an address ending in "/example" shows as "example".
    row.channel = row.channel_url.section(u'/', -1);
    row.title = map.value(QStringLiteral("title")).toString();
    row.status = status;
    row.downloaded_bytes = map.value(QStringLiteral("downloaded_bytes")).toLongLong();
    const QVariant speed = map.value(QStringLiteral("speed_bytes_per_second"));
    if (speed.isValid() && !speed.isNull()) row.speed_bytes_per_second = speed.toDouble();
    row.active = map.value(QStringLiteral("active")).toBool();
    row.activity = row.active;
    row.detail = map.value(QStringLiteral("detail")).toString();
    // "follow" appears here only for a persistent follow that this run's service is recording, as
    // the check above dropped the others.
    row.source = durable.count(id) ? QStringLiteral("follow") : QStringLiteral("one_shot");
    row.destination = map.value(QStringLiteral("destination")).toString();
    row.quality = map.value(QStringLiteral("quality")).toString();
    row.recording_mode = map.value(QStringLiteral("recording_mode")).toString();
    if (LEGACY_ACTIVE_STATUSES.contains(status)) {
      row.folder_path = live_temp_directory();
    } else if (!row.destination.isEmpty()) {
      // A finished file gives its own folder, such as "D:/Live/a" for "D:/Live/a/b.mp4"; without a
      // destination the general output folder is used below.
      row.folder_path = QFileInfo(row.destination).absolutePath();
    } else {
      row.folder_path = live_output_directory();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The common entry for user actions on these rows. A closed bridge, an absent service and an
// unknown id all end in the same NotFound, so callers need no checks of their own.
TwitchLiveService& LiveBridge::legacy_service(qint64 subscription_id) {
  const auto unknown = [subscription_id] {
    return NotFound(QStringLiteral("Unknown live item: legacy:%1").arg(subscription_id));
  };
  if (closed_ || !twitch_service_) throw unknown();
  try {
    // Called only for its exception; the subscription it returns is not used. Errors other than
    // NotFound pass through unchanged.
    twitch_->get(subscription_id);
  } catch (const NotFound&) {
    throw unknown();
  }
  return *twitch_service_;
}

// Logs and shows the stopping text only when the service accepted the stop; false means it did
// not, and nothing is reported.
bool LiveBridge::stop_live_recording(qint64 subscription_id) {
  if (!legacy_service(subscription_id).stop_recording(subscription_id)) return false;
  parts_.reporter.log(QStringLiteral("Live-Aufnahme wird manuell gestoppt: %1").arg(subscription_id),
                      LIVE_STOPPING_TEXT);
  return true;
}

void LiveBridge::retry_live_recording(qint64 subscription_id) {
  // Looked up before logging, so an unknown id throws without leaving a line about a check that
  // never took place.
  TwitchLiveService& service = legacy_service(subscription_id);
  parts_.reporter.log(QStringLiteral("Live-Aufnahme wird manuell geprüft: %1").arg(subscription_id));
  service.probe_now(subscription_id);
}

void LiveBridge::remove_twitch_follow(qint64 subscription_id) {
  if (!legacy_service(subscription_id).remove_unless_busy(subscription_id)) {
    throw UserError(QStringLiteral(
        "Die Aufnahme läuft oder wird finalisiert. Erst stoppen und korrekt speichern; ein Zwangsabbruch ist nur "
        "über die Warnmeldung möglich."));
  }
  parts_.reporter.log(QStringLiteral("Twitch-Follow entfernt: %1").arg(subscription_id));
  refresh_live();
}

// Tries to discard a recording first. If there is none, the subscription is removed and the
// condition stays false, so no discard is logged. If the removal is refused as busy, the second
// force_discard takes the recording that has begun since.
void LiveBridge::force_remove_twitch_follow(qint64 subscription_id) {
  TwitchLiveService& service = legacy_service(subscription_id);
  // A recording that started between the two calls is discarded after all.
  if (service.force_discard(subscription_id) ||
      (!service.remove_unless_busy(subscription_id) && service.force_discard(subscription_id))) {
    parts_.reporter.log(
        QStringLiteral("Twitch-Aufnahme wird nach bestätigtem Zwangsabbruch verworfen: %1").arg(subscription_id));
  }
  // Runs on either path, because a plain removal changes the table just as a discard does.
  refresh_live();
}

}  // namespace velmora
