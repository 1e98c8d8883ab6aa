/*
 * Records live streams of followed channels and of one-shot requests. Operations called from
 * outside write follows and requests to the store themselves and hand work for the runtime to one
 * background thread as queued actions. That thread runs the actions between its regular ticks,
 * passes the resulting events to handle(), which logs, notifies and clears ended requests, and
 * refreshes the window's rows. Older Twitch subscriptions have their own store and service, whose
 * rows are merged in. close() stops that service first, then joins the thread, and closes the
 * stores last.
 */
#include "controller/live_bridge.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSet>
#include <algorithm>
#include <map>

#include "app/platform.h"
#include "app/settings.h"
#include "base/download_layout.h"
#include "base/errors.h"
#include "base/process.h"
#include "base/text.h"
#include "controller/reporter.h"
#include "controller/thread_names.h"
#include "live/live_platforms.h"

namespace velmora {
namespace {

// Rows with another status are left out of the table by runtime_rows(), though runtime_row() still
// finds them.
const QSet<QString> VISIBLE_STATUSES{QStringLiteral("finalizing"), QStringLiteral("queued"),
                                     QStringLiteral("recording"),  QStringLiteral("starting"),
                                     QStringLiteral("stopping"),   QStringLiteral("retry_wait")};
// A subset of the visible ones: "finalizing" and "stopping" are missing, because such a recording
// is already ending and a second stop request has nothing to do.
const QSet<QString> STOPPABLE_STATUSES{QStringLiteral("recording"), QStringLiteral("starting"),
                                       QStringLiteral("retry_wait"), QStringLiteral("queued")};

// The parsed form of a table row's id. Rows of the runtime carry "follow:12" or "capture:12"; a
// bare number belongs to the older Twitch service.
struct LiveItemId {
  QString kind;  // "follow", "capture" or "legacy"
  qint64 id = 0;
};

// "follow:12" gives kind "follow" and id 12, and "12" gives "legacy" and 12. "follow:",
// "follow:0", "other:3" and "capture:1:2" throw NotFound; the last because the split is at the
// first colon and "1:2" is no number. The kind is compared exactly, so "Follow:12" is unknown as
// well.
LiveItemId parse_item_id(const QString& text) {
  const QString trimmed = text.trimmed();
  LiveItemId item;
  QString number = trimmed;
  const qsizetype colon = trimmed.indexOf(u':');
  item.kind = colon < 0 ? QStringLiteral("legacy") : trimmed.left(colon);
  if (colon >= 0) number = trimmed.mid(colon + 1);
  bool ok = false;
  item.id = number.toLongLong(&ok);
  if (!ok || item.id < 1 || (item.kind != u"follow" && item.kind != u"capture" && item.kind != u"legacy")) {
    throw NotFound(QStringLiteral("Unknown live item: %1").arg(text));
  }
  return item;
}

// Keeps a missing or null value absent; toLongLong() alone would turn it into 0, which looks like
// an id.
std::optional<qint64> optional_id(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return std::nullopt;
  return value.toLongLong();
}

// A key the map lacks becomes an empty text, 0 or false. The speed and the three ids are optional
// instead, so the row can tell "unknown" from 0.
LiveRow to_live_row(const QVariantMap& map) {
  LiveRow row;
  row.id = map.value(QStringLiteral("id")).toString();
  row.platform = map.value(QStringLiteral("platform")).toString();
  row.channel = map.value(QStringLiteral("channel")).toString();
  row.channel_url = map.value(QStringLiteral("channel_url")).toString();
  row.title = map.value(QStringLiteral("title")).toString();
  row.status = map.value(QStringLiteral("status")).toString();
  row.downloaded_bytes = map.value(QStringLiteral("downloaded_bytes")).toLongLong();
  const QVariant speed = map.value(QStringLiteral("speed_bytes_per_second"));
  if (speed.isValid() && !speed.isNull()) row.speed_bytes_per_second = speed.toDouble();
  row.activity = map.value(QStringLiteral("activity")).toBool();
  row.active = map.value(QStringLiteral("active")).toBool();
  row.detail = map.value(QStringLiteral("detail")).toString();
  row.source = map.value(QStringLiteral("source")).toString();
  row.follow_id = optional_id(map.value(QStringLiteral("follow_id")));
  row.capture_request_id = optional_id(map.value(QStringLiteral("capture_request_id")));
  row.recording_id = optional_id(map.value(QStringLiteral("recording_id")));
  row.destination = map.value(QStringLiteral("destination")).toString();
  row.folder_path = map.value(QStringLiteral("folder_path")).toString();
  row.quality = map.value(QStringLiteral("quality")).toString();
  row.recording_mode = map.value(QStringLiteral("recording_mode")).toString();
  return row;
}

// Every value of a new follow, as an edit of an existing one.
FollowChanges as_changes(const FollowSettings& values, const QString& output_directory) {
  FollowChanges changes;
  // follow_settings_of() sets this to true, so an edit, or adding a channel that is already
  // followed, also asks for the follow to be enabled.
  changes.enabled = values.enabled;
  changes.auto_record = values.auto_record;
  changes.poll_interval_seconds = values.poll_interval_seconds;
  changes.output_directory = output_directory;
  changes.video_container = values.video_container;
  changes.preferred_quality = values.preferred_quality;
  changes.recording_mode = values.recording_mode;
  changes.audio_format = values.audio_format;
  changes.recording_mode_override = values.recording_mode_override;
  changes.format_or_quality_override = values.format_or_quality_override;
  return changes;
}

}  // namespace

// Ignores case and outer spaces: " 720P " gives "720p", while "1440p" or an empty text falls back
// to "best".
QString stored_live_quality(const QString& value) {
  const QString folded = case_fold(value.trimmed());
  static const QSet<QString> kept{QStringLiteral("1080p"), QStringLiteral("best"), QStringLiteral("720p"),
                                  QStringLiteral("480p"),  QStringLiteral("360p"), QStringLiteral("240p")};
  return kept.contains(folded) ? folded : QStringLiteral("best");
}

// Resolves a follow's own choices against the program defaults. Mode "audio" with profile "mp3"
// gives audio in mp3 and leaves the video quality at its default; mode "inherit" takes the mode,
// quality and audio format from the settings.
FollowRecordingValues follow_recording_values(const QString& mode_choice, const QString& profile_choice,
                                              const Settings& settings) {
  QString mode = case_fold(mode_choice.trimmed());
  if (mode != u"audio" && mode != u"video") mode = QStringLiteral("inherit");
  QString profile = case_fold(profile_choice.trimmed());
  // A profile is an audio format or a video quality depending on the mode. Without a mode of its
  // own the follow cannot say which, so "inherit" with "720p" becomes "inherit" for both.
  if (profile.isEmpty() || mode == u"inherit") profile = QStringLiteral("inherit");

  FollowRecordingValues values;
  // The choices are kept beside the resolved values, so apply_settings() can resolve them again
  // when the defaults change.
  values.recording_mode_choice = mode;
  values.format_or_quality_choice = profile;
  // A default mode other than "audio", even an unknown text, records video.
  const QString effective = mode == u"inherit" ? case_fold(settings.live_default_mode.trimmed()) : mode;
  values.recording_mode = effective == u"audio" ? RecordingMode::audio : RecordingMode::video;
  values.preferred_quality = stored_live_quality(settings.live_quality);
  values.audio_format = settings.live_audio_format;
  if (mode == u"audio" && profile != u"inherit") values.audio_format = profile;
  // A video profile goes through the list of known qualities, an audio profile is taken as it is.
  // So "1440p" records as "best" although the stored choice still says "1440p".
  if (mode == u"video" && profile != u"inherit") values.preferred_quality = stored_live_quality(profile);
  return values;
}

// ---------------------------------------------------------------- life cycle

LiveBridge::LiveBridge(Parts parts) : parts_(std::move(parts)) {
  // Comes first: prepare_stores() works on this store and the runtime is handed a pointer to it.
  store_ = std::make_unique<LiveStore>(parts_.live_database);
  // Runs before the runtime exists, so one-shot requests left from the last session are cleared
  // and old follows migrated before recording can begin.
  prepare_stores();
  const Settings settings = parts_.settings.snapshot();
  // A power seam supplied from outside replaces the built-in one. lifecycle_ then stays null,
  // which is why attach_window() and apply_settings() test it before use.
  if (!parts_.power) {
    lifecycle_ = std::make_unique<WindowsLiveLifecycle>(platform_power_operations(Platform::current()));
    lifecycle_->configure(settings.live_prevent_sleep, settings.live_block_shutdown);
    lifecycle_seam_ = std::make_unique<LifecyclePowerSeam>(*lifecycle_);
  }
  LiveRuntimeConfig config;
  // The store, the clock and the stop flag are passed as plain pointers, so they must stay valid
  // for as long as the runtime uses them.
  config.store = store_.get();
  config.yt_dlp_path = parts_.engine_executable ? parts_.engine_executable() : QString();
  config.streamlink_command_prefix = parts_.streamlink_command_prefix;
  config.ffmpeg_path = parts_.ffmpeg;
  config.prober = parts_.prober;
  config.launcher = parts_.launcher;
  config.power = parts_.power ? parts_.power : lifecycle_seam_.get();
  config.clock = &parts_.clock;
  config.stop = &stop_;
  // The same ranges are applied in apply_settings(), and a change here belongs there too. A
  // setting of 0 recordings becomes 1 and 25 becomes 10; the reconnect window may be 0 and ends at
  // 300 seconds.
  config.max_concurrent_recordings = std::clamp(settings.live_max_concurrent_recordings, 1, 10);
  config.reconnect_window_seconds = std::clamp(settings.live_reconnect_seconds, 0, 300);
  config.temporary_directory = live_temp_directory();
  config.shutdown_wait_seconds = parts_.shutdown_wait_seconds;
  runtime_ = std::make_unique<LiveRuntime>(config);
  // Earlier versions kept live working files directly in "temp".
  try {
    runtime_->adopt_working_files(download_layout(settings.download_directory, true).temporary_directory);
  } catch (const std::exception& error) {
    // Kept for report_startup() instead of thrown, so working files that cannot be taken over do
    // not keep the bridge from being built.
    startup_errors_ << error_message(error);
  }
  // twitch_ is null when no Twitch database is configured or it could not be opened; there is then
  // no older service, and twitch_service_ is tested before use for that reason.
  if (twitch_) make_twitch_service(settings);
}

// Harmless after an explicit close(), whose second call returns at once.
LiveBridge::~LiveBridge() {
  close();
}

// Opens the older Twitch store if there is one and brings both stores into their starting state.
// Its failures are collected in startup_errors_, so a problem with the old data leaves the new
// store usable.
void LiveBridge::prepare_stores() {
  if (!parts_.twitch_database.isEmpty()) {
    try {
      twitch_ = std::make_unique<TwitchSubscriptionStore>(parts_.twitch_database);
    } catch (const std::exception& error) {
      // A damaged old file must not keep live recording from starting.
      startup_errors_ << error_message(error);
    }
  }
  // With no older store there is nothing to migrate, so the left-over one-shot requests are
  // cleared directly. Otherwise their count comes from the combined preparation below.
  if (!twitch_) {
    discarded_one_shots_ = store_->clear_transient_captures();
    return;
  }
  try {
    // Problems can come back in the result or as an exception; both end up in startup_errors_.
    legacy_startup_ = prepare_live_stores_at_startup(*twitch_, *store_, live_temp_directory());
    discarded_one_shots_ = legacy_startup_.discarded_one_shots;
    startup_errors_ << legacy_startup_.migration.errors;
  } catch (const std::exception& error) {
    startup_errors_ << error_message(error);
  }
}

void LiveBridge::attach_window(std::uintptr_t window_handle, WindowThreadDispatcher dispatcher) {
  if (lifecycle_) lifecycle_->attach_window(window_handle, std::move(dispatcher));
}

// Logs what the constructor could only collect, then clears it, so a second call logs nothing.
void LiveBridge::report_startup() {
  if (const int migrated = legacy_startup_.migration.migrated; migrated > 0) {
    parts_.reporter.log(
        QStringLiteral("%1 vorhandene Twitch-Follow(s) in die neue plattformübergreifende Live-Verwaltung übernommen.")
            .arg(migrated));
  }
  for (const QString& error : startup_errors_) parts_.reporter.log(QStringLiteral("Live-Migration: ") + error);
  startup_errors_.clear();
  legacy_startup_.migration.migrated = 0;
}

// Reads the settings at the time of the call, so a follow or request stored after a change of the
// download folder gets the new one. Follows stored earlier are moved over by apply_settings().
QString LiveBridge::live_output_directory() const {
  return download_layout(parts_.settings.snapshot().download_directory, true).live_directory;
}

QString LiveBridge::live_temp_directory() const {
  return download_layout(parts_.settings.snapshot().download_directory, true).live_working_directory;
}

// Stays true until run() has finished its last step, which on closing includes saving the
// recordings.
bool LiveBridge::is_running() const {
  return thread_alive_.load();
}

// Starts the runtime thread unless it already runs, so operations can call it after each change.
// When it starts nothing, queued actions stay in actions_ for the next thread.
void LiveBridge::ensure_running() {
  ensure_twitch_running();
  // Under the same lock as close(): no thread starts once closing began.
  std::lock_guard guard(thread_lock_);
  // Decides about the start alone: a thread that already runs goes on when live_enabled is
  // switched off.
  if (closed_ || thread_alive_ || !parts_.settings.snapshot().live_enabled) return;
  const QString engine = parts_.engine_executable ? parts_.engine_executable() : QString();
  // The engine may be given as a file path or as a bare program name that is looked up on the
  // search path.
  if (engine.isEmpty() || (!QFileInfo(engine).isFile() && find_on_search_path(engine).isEmpty())) {
    // With no follow in this list the missing engine goes unmentioned.
    if (!store_->list_follows(true).empty()) {
      parts_.reporter.log(QStringLiteral(
          "Streamer-Follows sind gespeichert. Die Überwachung startet nach Installation der Download-Engine."));
    }
    return;
  }
  // A thread that ended after a failure is joined before the next one starts.
  if (thread_.joinable()) thread_.join();
  // closed_ was checked under the same lock, so clearing the flag here cannot undo the stop that
  // close() sets.
  stop_.clear();
  // Set before the thread exists, so is_running() is true at once and a second caller that waited
  // for the lock starts nothing.
  thread_alive_ = true;
  thread_ = std::thread([this] { run(); });
}

// Carries changed settings to the parts that hold copies of them: the power flags, the older
// service, the runtime's limits, and the values stored with follows and subscriptions.
void LiveBridge::apply_settings() {
  if (closed_) return;
  const Settings settings = parts_.settings.snapshot();
  // Only the flags: the requests follow with the next recording's begin or end.
  if (lifecycle_) lifecycle_->configure(settings.live_prevent_sleep, settings.live_block_shutdown);
  if (twitch_service_) {
    twitch_service_->configure(settings.live_size_warning_enabled, settings.live_size_warning_bytes,
                               settings.live_prevent_sleep, settings.live_block_shutdown);
  }
  // The runtime's limits and temporary folder are safe to assign from any
  // thread. Assigned here rather than queued, they also bind a runtime that is
  // still busy with its start-up checks, which run before any queued action.
  runtime_->set_max_concurrent_recordings(std::clamp(settings.live_max_concurrent_recordings, 1, 10));
  runtime_->set_reconnect_window_seconds(std::clamp(settings.live_reconnect_seconds, 0, 300));
  runtime_->set_temporary_directory(live_temp_directory());
  // Every follow records into the current download folder's Live folder with
  // the current container and defaults; its own choices stay. Read and
  // written in one transaction, so an edit from the follow manager meanwhile
  // is neither lost nor left on the old values.
  const QString output = download_layout(settings.download_directory, true).live_directory;
  const double now = parts_.clock.now();
  store_->transaction([&] {
    for (const LiveFollow& follow : store_->list_follows()) {
      // Works from the follow's stored choices, not from its last resolved values. A follow on
      // "inherit" therefore moves to the new defaults, while one set to "audio" with "mp3" stays
      // with both.
      const FollowRecordingValues values =
          follow_recording_values(follow.recording_mode_override, follow.format_or_quality_override, settings);
      FollowChanges changes;
      changes.output_directory = output;
      changes.video_container = settings.live_video_container;
      changes.preferred_quality = values.preferred_quality;
      changes.recording_mode = values.recording_mode;
      changes.audio_format = values.audio_format;
      // Written back in normalised form: a profile stored beside mode "inherit" becomes "inherit"
      // here.
      changes.recording_mode_override = values.recording_mode_choice;
      changes.format_or_quality_override = values.format_or_quality_choice;
      store_->update_follow(follow.id, changes, now);
    }
  });
  // The older Twitch subscriptions record with the current quality into the
  // current temporary folder, in one transaction like the follows above.
  if (twitch_) {
    const QString quality = stored_live_quality(settings.live_quality);
    const QString temp = live_temp_directory();
    twitch_->transaction([&] {
      for (const TwitchSubscription& subscription : twitch_->list()) {
        TwitchSubscriptionChanges changes;
        changes.preferred_quality = quality;
        changes.output_directory = temp;
        twitch_->update(subscription.id, changes);
      }
    });
  }
  // The new settings may be what was missing for a start, such as live recording being switched on
  // or an engine now found.
  ensure_running();
}

// Ends live recording for good; the steps depend on their order. What must be saved is saved
// first, then the thread is joined, and the stores close once nothing here writes to them.
void LiveBridge::close() {
  // The atomic exchange lets one caller through. Another call returns immediately, even while the
  // first is still closing.
  if (close_began_.exchange(true)) return;
  // The older service stops and saves its recordings first, like the runtime below.
  if (twitch_service_) {
    twitch_service_->stop_and_finalize(300);
    twitch_service_->stop();
  }
  {
    // Held across the join, so a concurrent ensure_running() waits and then finds closed_ set.
    // Code on the runtime thread must not take this lock, or the join would wait for a thread that
    // waits for the lock.
    std::lock_guard guard(thread_lock_);
    // Set before the stop flag: run() leaves its loop on the flag and then reads closed_ to decide
    // whether to stop and save the recordings.
    closed_ = true;
    stop_.set();
    // The thread stops and saves every recording as its last step, so no
    // second thread ever drives the runtime.
    if (thread_.joinable()) thread_.join();
  }
  // A thread that ended after a failure left its recordings to this thread,
  // which is now the only one driving the runtime.
  if (!stopped_all_) handle(runtime_->stop_all());
  // The service goes before its store is closed. store_ closes last, because handle() above may
  // still delete ended one-shot requests from it.
  twitch_service_.reset();
  if (twitch_) twitch_->close();
  store_->close();
}

// The body of the runtime thread: start the runtime, probe the followed channels once, then repeat
// actions, tick and wait until stopped. A failing probe, action or tick is logged and the loop
// goes on; an error outside these ends the thread, and a later ensure_running() can start another.
void LiveBridge::run() {
  name_current_thread(QStringLiteral("velmora-platform-live-runtime"));
  // A failed update of the window is swallowed, since it must not interrupt a recording.
  auto refresh = [this] {
    try {
      refresh_live();
    } catch (const std::exception&) {
    }
  };
  try {
    // The ids are collected first, so the probes work on a fixed list while follows may be edited
    // from other threads.
    std::vector<qint64> follows;
    for (const LiveFollow& follow : store_->list_follows(true)) follows.push_back(follow.id);
    handle(runtime_->start(false));
    refresh();
    if (!follows.empty()) {
      parts_.reporter.log(
          QStringLiteral("%1 gefolgte Streamer werden beim Programmstart sofort geprüft.").arg(follows.size()));
    }
    for (qint64 id : follows) {
      // Checked between probes, so closing waits for the current one at most and not for the whole
      // list.
      if (stop_.is_set()) break;
      try {
        handle(runtime_->probe_follow_on_startup(id));
      } catch (const std::exception& error) {
        parts_.reporter.log(QStringLiteral("Streamer konnte beim Programmstart nicht geprüft werden (follow:%1): %2")
                                .arg(id)
                                .arg(error_message(error)));
      }
      refresh();
    }
    while (!stop_.is_set()) {
      // Requests from the user come before the next tick, and the window is refreshed after each,
      // so one result shows without waiting for the rest of the batch.
      for (Action& action : take_actions()) {
        // The batch has already left actions_, so what remains of it is dropped when a stop
        // arrives.
        if (stop_.is_set()) break;
        try {
          handle(action(*runtime_));
        } catch (const std::exception& error) {
          parts_.reporter.log(
              QStringLiteral("Live-Aktion konnte nicht ausgeführt werden: %1").arg(error_message(error)));
        }
        refresh();
      }
      if (stop_.is_set()) break;
      try {
        handle(runtime_->tick());
      } catch (const std::exception& error) {
        // One failed pass (a store error, a vanished record) must not end
        // live recording for good: the next pass tries again.
        parts_.reporter.log(QStringLiteral("Live-Überwachung: Durchlauf fehlgeschlagen: %1").arg(error_message(error)));
      }
      refresh();
      // queue_action() does not wake the thread, so an action queued now waits for the rest of
      // this interval. The setting is in seconds: 0.5 gives 500 milliseconds.
      stop_.wait(std::chrono::milliseconds(static_cast<qint64>(parts_.tick_seconds * 1000)));
    }
  } catch (const std::exception& error) {
    parts_.reporter.log(
        QStringLiteral("Plattformübergreifende Live-Überwachung beendet: %1").arg(error_message(error)));
    refresh();
  }
  // False when the loop failed in the middle of a session. The runtime then keeps its recordings,
  // for a new thread to drive on or for close() to save.
  if (closed_) {
    // Set before the attempt, so close() does not call stop_all() a second time even when this one
    // throws.
    stopped_all_ = true;
    try {
      handle(runtime_->stop_all());
    } catch (const std::exception& error) {
      parts_.reporter.log(
          QStringLiteral("Plattformübergreifende Live-Überwachung beendet: %1").arg(error_message(error)));
    }
  }
  // The last step, because ensure_running() takes false as its cue to join this thread and start
  // the next.
  thread_alive_ = false;
}

// Hands work to the runtime thread. The caller gets no result: the action's events go through
// handle() and its exceptions into the log. It does not start the thread, so callers that may find
// none running also call ensure_running().
void LiveBridge::queue_action(Action action) {
  std::lock_guard guard(actions_lock_);
  actions_.push_back(std::move(action));
}

// Swaps the queue out under the lock, so the actions themselves run without it and may queue
// further ones, which are served in the next pass.
std::deque<LiveBridge::Action> LiveBridge::take_actions() {
  std::lock_guard guard(actions_lock_);
  std::deque<Action> taken;
  taken.swap(actions_);
  return taken;
}

// ---------------------------------------------------------------- events

void LiveBridge::handle(const RuntimeEvents& events) {
  // Runs on the runtime thread, and on the closing thread once that one has been joined. The
  // partially saved case has to be tested before the plain COMPLETED one, which would match it
  // too.
  const ControllerReporter& reporter = parts_.reporter;
  for (const RuntimeEvent& event : events) {
    // Read again for each event, so a notification switched off takes effect with the next one.
    const Settings settings = parts_.settings.snapshot();
    const QString& kind = event.kind;
    if (kind == runtime_event_kind::STARTED) {
      reporter.log(QStringLiteral("Live-Aufnahme gestartet: %1").arg(event.message));
      if (settings.live_notify_started) {
        reporter.notify(QStringLiteral("live"), QStringLiteral("Live-Aufnahme gestartet"), event.message);
      }
    } else if (kind == runtime_event_kind::COMPLETED && event.message.startsWith(runtime_text::PARTIALLY_SAVED)) {
      // Reconnecting gave up: the file holds what was recorded until then.
      const QString reason = event.technical_message.value_or(event.message);
      reporter.log(QStringLiteral("Live-Aufnahme teilweise gespeichert: %1").arg(reason));
      if (settings.live_notify_completed) {
        reporter.notify(QStringLiteral("live"), QStringLiteral("Live-Aufnahme teilweise gespeichert"), reason);
      }
    } else if (kind == runtime_event_kind::COMPLETED) {
      reporter.log(QStringLiteral("Live-Aufnahme abgeschlossen: %1").arg(event.message));
      if (settings.live_notify_completed) {
        reporter.notify(QStringLiteral("live"), QStringLiteral("Live-Aufnahme fertig"), event.message);
      }
    } else if (kind == runtime_event_kind::STOPPED) {
      // The message text alone tells whether something was saved, so the runtime has to send
      // exactly this constant.
      if (event.message == runtime_text::STOPPED_SAVED) {
        const QString text = QStringLiteral("Live-Aufnahme gestoppt und erfolgreich gespeichert.");
        reporter.log(text);
        if (settings.live_notify_completed) {
          reporter.notify(QStringLiteral("live"), QStringLiteral("Live-Aufnahme gespeichert"), text);
        }
      } else {
        // Nothing had been written: saying "saved" would be a lie.
        reporter.log(QStringLiteral("Live-Aufnahme gestoppt; es wurde nichts gespeichert."));
      }
    } else if (kind == runtime_event_kind::RETRY) {
      reporter.log(QStringLiteral("Live-Aufnahme verbindet sich erneut: %1").arg(event.message));
    } else if (kind == runtime_event_kind::FAILED) {
      // The first text prefers the technical message and falls back to the plain one; the second
      // carries the plain message in either case.
      reporter.log(
          QStringLiteral("Live-Aufnahme fehlgeschlagen: %1").arg(event.technical_message.value_or(event.message)),
          QStringLiteral("Live-Aufnahme fehlgeschlagen: %1").arg(event.message));
      if (settings.live_notify_errors) {
        reporter.notify(QStringLiteral("live"), QStringLiteral("Live-Aufnahme fehlgeschlagen"), event.message);
      }
    } else if (kind == runtime_event_kind::ONE_SHOT_TERMINAL) {
      reporter.log(QStringLiteral("Einmalige Live-Prüfung beendet: %1").arg(event.message));
    } else if (kind == runtime_event_kind::DUPLICATE && event.capture_request_id) {
      // Reached for one-shot requests, where the user is waiting for an answer. A duplicate event
      // without a request is not logged.
      reporter.log(QStringLiteral("Dieser Livestream wird bereits aufgenommen; vorhandener Eintrag fokussiert."));
    }
    // The kinds after which a one-shot request is finished and can be deleted. STARTED and RETRY
    // are missing because the request is still in use then.
    static const QSet<QString> ends_capture{runtime_event_kind::FAILED, runtime_event_kind::DUPLICATE,
                                            runtime_event_kind::STOPPED, runtime_event_kind::ONE_SHOT_TERMINAL,
                                            runtime_event_kind::COMPLETED};
    if (event.capture_request_id && ends_capture.contains(kind)) {
      try {
        // The request may be gone already: the action of force_remove_live_item() deletes it
        // before its events arrive here. An error must not keep the remaining events from being
        // handled.
        store_->delete_transient_capture(*event.capture_request_id);
      } catch (const Error&) {
      }
    }
  }
}

// ---------------------------------------------------------------- rows

// Rows of recordings in progress; finished, offline and idle rows stay out of
// the table (their outcome is in the log and the notifications).
std::vector<LiveRow> LiveBridge::runtime_rows() {
  std::vector<LiveRow> result;
  // After closing, the runtime is no longer asked and the table simply gets no rows from it.
  if (closed_) return result;
  for (const QVariantMap& map : runtime_->snapshot_rows()) {
    if (VISIBLE_STATUSES.contains(map.value(QStringLiteral("status")).toString())) result.push_back(to_live_row(map));
  }
  return result;
}

std::vector<LiveRow> LiveBridge::live_rows() {
  std::vector<LiveRow> result = runtime_rows();
  for (LiveRow& row : legacy_rows(false)) result.push_back(std::move(row));
  return result;
}

// Differs from live_rows() in the argument for the older service's rows.
// stop_all_live_recordings() walks this list.
std::vector<LiveRow> LiveBridge::active_live_rows() {
  std::vector<LiveRow> result = runtime_rows();
  for (LiveRow& row : legacy_rows(true)) result.push_back(std::move(row));
  return result;
}

const QSet<QString>& LiveBridge::visible_statuses() {
  return VISIBLE_STATUSES;
}

// Called from the runtime thread and from the operations below, so the window can receive rows
// from different threads. Without a window it does nothing.
void LiveBridge::refresh_live() {
  if (WindowSink* window = parts_.reporter.window()) window->set_live_items(live_rows());
}

// Searches the unfiltered snapshot, so it also finds rows whose status keeps them out of the
// table.
std::optional<QVariantMap> LiveBridge::runtime_row(const QString& id) {
  for (const QVariantMap& map : runtime_->snapshot_rows()) {
    if (map.value(QStringLiteral("id")).toString() == id) return map;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- operations

LiveCaptureRequest LiveBridge::add_live_one_shot(const QString& url, const LiveOneShotOptions& options) {
  const auto [adapter, canonical] = live_platforms().normalize(url);
  // Tested before the store is touched, so a refused platform leaves no channel behind.
  if (!adapter->capabilities.available || !adapter->capabilities.one_shot) {
    throw UserError(adapter->capabilities.unavailable_reason.value_or(
        QStringLiteral("%1 kann aktuell nicht aufgenommen werden.").arg(adapter->display_name)));
  }
  const QString key = channel_key_from_url(adapter->platform_id, canonical);
  const LiveChannel channel =
      store_->upsert_channel(adapter->platform_id, key, canonical, std::nullopt, parts_.clock.now());
  LiveCaptureRequest capture;
  // Asking again for a channel with an active request returns that request instead of creating a
  // second one. The options passed along are not applied to it.
  const auto active = store_->list_capture_requests(channel.id, true);
  if (!active.empty()) {
    capture = active.back();
    parts_.reporter.log(QStringLiteral("Einmalige Live-Aufnahme ist bereits aktiv: %1").arg(canonical));
  } else {
    const Settings settings = parts_.settings.snapshot();
    CaptureSettings values;
    // An option left open falls back to its own setting, so a request may fix the quality and
    // still take the default container.
    values.preferred_quality = stored_live_quality(options.preferred_quality.value_or(settings.live_quality));
    values.recording_mode = parse_recording_mode(options.recording_mode.value_or(settings.live_default_mode));
    values.video_container = options.video_container.value_or(settings.live_video_container);
    values.audio_format = options.audio_format.value_or(settings.live_audio_format);
    capture =
        store_->create_capture_request(channel.id, canonical, live_output_directory(), values, parts_.clock.now());
    parts_.reporter.log(QStringLiteral("Einmalige Live-Aufnahme angefordert: %1").arg(canonical));
  }
  // No action is queued for the new request: it is in the store, where the runtime has to pick it
  // up.
  ensure_running();
  refresh_live();
  return capture;
}

// The gate for new follows. It throws with the platform's own reason when there is one, otherwise
// with a general text.
const LivePlatformAdapter& LiveBridge::followable_platform(const QString& platform_id) const {
  const LivePlatformAdapter& adapter = live_platforms().get(platform_id);
  if (!adapter.capabilities.available || !adapter.capabilities.follow) {
    throw UserError(adapter.capabilities.unavailable_reason.value_or(
        QStringLiteral("%1 kann aktuell nicht automatisch verfolgt werden.").arg(adapter.display_name)));
  }
  return adapter;
}

FollowSettings LiveBridge::follow_settings_of(const StreamerFollowRequest& request) const {
  const Settings settings = parts_.settings.snapshot();
  const FollowRecordingValues values =
      follow_recording_values(request.recording_mode, request.format_or_quality, settings);
  FollowSettings values_to_store;
  values_to_store.enabled = true;
  values_to_store.auto_record = request.auto_record;
  // Widened before the multiplication, so it is done in 64 bits: 5 minutes become 300 seconds. The
  // value is not checked here, and 0 stays 0.
  values_to_store.poll_interval_seconds = static_cast<qint64>(request.poll_interval_minutes) * 60;
  values_to_store.video_container = settings.live_video_container;
  values_to_store.preferred_quality = values.preferred_quality;
  values_to_store.recording_mode = values.recording_mode;
  values_to_store.audio_format = values.audio_format;
  values_to_store.recording_mode_override = values.recording_mode_choice;
  values_to_store.format_or_quality_override = values.format_or_quality_choice;
  return values_to_store;
}

// Stores a follow for the request's channel, or overwrites the one the channel already has, so a
// channel does not get a second follow. A caller that wants to refuse duplicates has to check
// beforehand, as apply_follow_manager_result() does.
LiveFollow LiveBridge::store_new_follow(const StreamerFollowRequest& request) {
  const LivePlatformAdapter& adapter = followable_platform(request.platform_id);
  const QString canonical = adapter.normalize_url(request.url);
  const QString key = channel_key_from_url(adapter.platform_id, canonical);
  const double now = parts_.clock.now();
  const FollowSettings values = follow_settings_of(request);
  LiveFollow follow;
  // One transaction: a refused follow (an interval of 0) leaves no channel behind.
  store_->transaction([&] {
    const LiveChannel channel = store_->upsert_channel(adapter.platform_id, key, canonical, request.streamer_name, now);
    // The channel can exist without a follow, for instance from an earlier one-shot request; a
    // follow is then created for it.
    if (const auto existing = store_->find_follow_for_channel(channel.id)) {
      follow = store_->update_follow(existing->id, as_changes(values, live_output_directory()), now);
    } else {
      follow = store_->create_follow(channel.id, live_output_directory(), values, now);
    }
  });
  return follow;
}

// Changes the address spelling, the name and the recording values of a follow. Platform and
// channel are fixed, since the follow's past recordings are found through its channel.
LiveFollow LiveBridge::store_follow_edit(qint64 follow_id, const StreamerFollowRequest& request) {
  const LiveFollow current = store_->get_follow(follow_id);
  const LiveChannel channel = store_->get_channel(current.channel_id);
  // The request's side alone is trimmed and folded, so platform ids are expected in folded form in
  // the store.
  if (case_fold(request.platform_id.trimmed()) != channel.platform) {
    throw UserError(QStringLiteral("Die Plattform eines bestehenden Follows kann nicht geändert werden."));
  }
  // An existing follow stays editable (say, its automatic recording switched
  // off) even when its platform can no longer be followed anew.
  const LivePlatformAdapter& adapter = live_platforms().get(channel.platform);
  const QString canonical = adapter.normalize_url(request.url);
  const QString key = channel_key_from_url(adapter.platform_id, canonical);
  // Compares identities instead of addresses, so another spelling of the same channel's address is
  // accepted and a different channel is not.
  if (channel_identity(channel.platform, key) != channel_identity(channel.platform, channel.channel_key)) {
    throw UserError(QStringLiteral("Der Streamer eines bestehenden Follows kann nicht ausgetauscht werden."));
  }
  const double now = parts_.clock.now();
  const FollowSettings values = follow_settings_of(request);
  LiveFollow follow;
  // The channel's name and the follow's values change together or not at all.
  store_->transaction([&] {
    store_->update_channel(channel.id, canonical, request.streamer_name, now);
    follow = store_->update_follow(follow_id, as_changes(values, live_output_directory()), now);
  });
  return follow;
}

// Adding a channel that is already followed updates that follow without an error. The log line
// comes after the write, so a refused follow is not announced.
LiveFollow LiveBridge::add_streamer_follow(const StreamerFollowRequest& request) {
  const LiveFollow follow = store_new_follow(request);
  parts_.reporter.log(QStringLiteral("Streamer wird lokal beobachtet: %1 · %2")
                          .arg(live_platforms().get(request.platform_id).display_name, request.streamer_name));
  ensure_running();
  refresh_live();
  return follow;
}

LiveFollow LiveBridge::edit_streamer_follow(qint64 follow_id, const StreamerFollowRequest& request) {
  const LiveFollow follow = store_follow_edit(follow_id, request);
  ensure_running();
  refresh_live();
  return follow;
}

namespace {

// Turns seconds since the epoch into local time, and an absent time into an empty text. In a zone
// one hour ahead of UTC, 0.0 gives "01.01.1970 01:00".
QString local_time_text(const std::optional<double>& epoch) {
  if (!epoch) return {};
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(*epoch * 1000.0))
      .toLocalTime()
      .toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

}  // namespace

std::vector<StreamerFollowEntry> LiveBridge::streamer_follow_entries() {
  const double now = parts_.clock.now();
  std::vector<StreamerFollowEntry> entries;
  for (const LiveFollow& follow : store_->list_follows()) {
    const LiveChannel channel = store_->get_channel(follow.channel_id);
    const LivePlatformAdapter& adapter = live_platforms().get(channel.platform);
    StreamerFollowEntry entry;
    // The bare number without the "follow:" prefix, which is what apply_follow_manager_result()
    // reads back.
    entry.entry_id = QString::number(follow.id);
    entry.request.url = channel.canonical_url;
    entry.request.platform_id = channel.platform;
    entry.request.platform_name = adapter.display_name;
    entry.request.streamer_name = channel.display_name.value_or(channel.channel_key);
    entry.request.auto_record = follow.auto_record;
    // Whole minutes, at least 1: 30 seconds show as 1 and 90 seconds also as 1. Saving an edit of
    // such an entry stores 60 seconds.
    entry.request.poll_interval_minutes = static_cast<int>(std::max<qint64>(1, follow.poll_interval_seconds / 60));
    entry.request.recording_mode = follow.recording_mode_override;
    entry.request.format_or_quality = follow.format_or_quality_override;
    // A pause counts while its end lies ahead; after that the stored status shows again without a
    // write. While it lasts, the error column gives its end instead of the last error.
    const bool paused = follow.manual_pause_until && *follow.manual_pause_until > now;
    entry.status = paused ? QStringLiteral("paused") : to_text(follow.status);
    entry.next_check = local_time_text(follow.next_check_at);
    entry.last_check = local_time_text(follow.last_checked_at);
    std::optional<double> last_recording;
    for (const LiveRecording& recording : store_->list_recordings(channel.id)) {
      // The channel's list can also hold recordings of one-shot requests, which do not count for
      // the follow.
      if (recording.follow_id != follow.id) continue;
      // Takes the best time known: the end, else the start, else the creation. The largest one
      // wins, so the order of the list does not matter.
      const double at = recording.ended_at.value_or(recording.started_at.value_or(recording.created_at));
      if (!last_recording || at > *last_recording) last_recording = at;
    }
    entry.last_recording = local_time_text(last_recording);
    entry.error = paused ? QStringLiteral("bis %1").arg(local_time_text(follow.manual_pause_until))
                         : follow.last_error.value_or(QString());
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Replays the follow manager's actions in one transaction, then stores the new order. An exception
// from any action undoes the writes of the whole list, and no removal has been queued by then.
void LiveBridge::apply_follow_manager_result(const FollowManagerResult& result) {
  // An entry with this prefix has no stored follow until an add action enters its id in
  // "remembered".
  const auto pending = [](const QString& entry_id) { return entry_id.startsWith(QStringLiteral("pending:")); };
  // "12" gives 12; "0", "-3" and "abc" throw NotFound and with that abandon the whole list.
  const auto as_follow_id = [](const QString& entry_id) {
    bool ok = false;
    const qint64 id = entry_id.trimmed().toLongLong(&ok);
    if (!ok || id < 1) throw NotFound(QStringLiteral("Unknown follow: %1").arg(entry_id));
    return id;
  };
  std::map<QString, qint64> remembered;  // entry id -> follow id
  std::vector<qint64> removed;           // removed once the changes are stored, through the runtime
  std::vector<QString> added_names;
  store_->transaction([&] {
    // Who is followed while the actions are walked, by channel identity, so a
    // second follow of one channel is refused before anything is written.
    std::map<QString, qint64> followed;
    for (const LiveFollow& follow : store_->list_follows()) {
      const LiveChannel channel = store_->get_channel(follow.channel_id);
      followed[channel_identity(channel.platform, channel.channel_key)] = follow.id;
    }
    const auto identity_of = [](const StreamerFollowRequest& request, const LivePlatformAdapter& adapter) {
      return channel_identity_of_url(adapter.platform_id, adapter.normalize_url(request.url));
    };
    for (const FollowManagerAction& action : result.actions) {
      // Looked up anew for each action, because an earlier add in the same list may just have
      // given this entry its follow.
      const auto known = remembered.find(action.entry_id);
      if (action.kind == u"add" && action.request) {
        const StreamerFollowRequest& request = *action.request;
        const QString identity = identity_of(request, followable_platform(request.platform_id));
        if (followed.count(identity)) {
          throw UserError(QStringLiteral("%1 wird bereits verfolgt. Ein Streamer kann nur einmal in der Liste stehen.")
                              .arg(request.streamer_name));
        }
        // Removed earlier in this list and added again: the stored follow stays
        // and takes the new values instead of being deleted.
        const auto same = std::find_if(removed.begin(), removed.end(), [&](qint64 id) {
          const LiveChannel channel = store_->get_channel(store_->get_follow(id).channel_id);
          return channel_identity(channel.platform, channel.channel_key) == identity;
        });
        LiveFollow follow;
        if (same != removed.end()) {
          // Takes the edit path, so the follow keeps its id. Dropping it from "removed" is what
          // saves it from deletion after the transaction.
          follow = store_follow_edit(*same, request);
          removed.erase(same);
        } else {
          follow = store_new_follow(request);
        }
        // Later actions and the order below name the entry by its temporary id and are led to the
        // stored follow through this.
        remembered[action.entry_id] = follow.id;
        followed[identity] = follow.id;
        added_names.push_back(QStringLiteral("%1 · %2").arg(live_platforms().get(request.platform_id).display_name,
                                                            request.streamer_name));
      } else if (action.kind == u"edit" && action.request) {
        const qint64 id = known != remembered.end() ? known->second : as_follow_id(action.entry_id);
        // The follow is still in the store at this point, but for the rest of the list it counts
        // as gone.
        if (std::find(removed.begin(), removed.end(), id) != removed.end()) {
          throw NotFound(QStringLiteral("Unknown follow: %1").arg(action.entry_id));
        }
        store_follow_edit(id, *action.request);
      } else if (action.kind == u"remove") {
        // The entry was removed without ever having been stored, so there is nothing to do.
        if (known == remembered.end() && pending(action.entry_id)) continue;
        const qint64 id = known != remembered.end() ? known->second : as_follow_id(action.entry_id);
        std::optional<LiveFollow> follow;
        try {
          follow = store_->get_follow(id);
        } catch (const NotFound&) {
          continue;  // already gone: nothing to remove
        }
        const LiveChannel channel = store_->get_channel(follow->channel_id);
        // Frees the channel, so adding it again later in the list passes the duplicate check.
        followed.erase(channel_identity(channel.platform, channel.channel_key));
        // Notes the removal without deleting yet; a second removal of the same follow changes
        // nothing.
        if (std::find(removed.begin(), removed.end(), id) == removed.end()) removed.push_back(id);
      }
    }
    // The final order without duplicates. With 3 and 1 shown and the store listing 1, 2, 3, the
    // result is 3, 1, 2.
    std::vector<qint64> order;
    const auto listed = [&](qint64 id) { return std::find(order.begin(), order.end(), id) != order.end(); };
    for (const StreamerFollowEntry& entry : result.follows) {
      const auto known = remembered.find(entry.entry_id);
      if (known == remembered.end() && pending(entry.entry_id)) continue;
      const qint64 id = known != remembered.end() ? known->second : as_follow_id(entry.entry_id);
      if (!listed(id)) order.push_back(id);
    }
    // The store's order names every follow: those still to be removed, and any
    // the list did not show, keep their place behind the ordered ones.
    for (const LiveFollow& follow : store_->list_follows()) {
      if (!listed(follow.id)) order.push_back(follow.id);
    }
    store_->reorder_follows(order, parts_.clock.now());
  });
  // Logged after the transaction, so a name whose follow was undone is not announced.
  for (const QString& name : added_names) {
    parts_.reporter.log(QStringLiteral("Streamer wird lokal beobachtet: %1").arg(name));
  }
  // A queued removal cannot be taken back by the transaction, so these wait until it has
  // succeeded.
  for (qint64 id : removed) remove_streamer_follow(id);
  parts_.reporter.log(QStringLiteral("Aufnahmepriorität der gefolgten Streamer aktualisiert."));
  ensure_running();
  refresh_live();
}

// Gives true when the removal was queued, not when it is done: the runtime thread deletes the
// follow later. An unknown id gives false.
bool LiveBridge::remove_streamer_follow(qint64 follow_id) {
  try {
    store_->get_follow(follow_id);
  } catch (const NotFound&) {
    return false;
  }
  queue_action([this, follow_id](LiveRuntime& runtime) {
    // The runtime reports whether it really deleted the follow, and the log line depends on that.
    bool deleted = false;
    RuntimeEvents events = runtime.remove_follow(follow_id, &deleted);
    if (deleted) parts_.reporter.log(QStringLiteral("Streamer-Follow entfernt: %1").arg(follow_id));
    return events;
  });
  ensure_running();
  refresh_live();
  return true;
}

// True means that a stop was requested; the recording ends on the runtime thread afterwards.
bool LiveBridge::stop_live_item(const QString& id) {
  const LiveItemId item = parse_item_id(id);
  if (item.kind == u"legacy") return stop_live_recording(item.id);
  // Built from the parsed parts instead of the given text, so " follow:007 " still matches the row
  // "follow:7".
  const auto row = runtime_row(QStringLiteral("%1:%2").arg(item.kind).arg(item.id));
  if (!row) return false;
  const auto recording_id = optional_id(row->value(QStringLiteral("recording_id")));
  // A follow that is merely being watched has no recording to stop, and one already ending is not
  // stopped again.
  if (!recording_id || !STOPPABLE_STATUSES.contains(row->value(QStringLiteral("status")).toString())) return false;
  const qint64 rid = *recording_id;
  queue_action([rid](LiveRuntime& runtime) { return runtime.stop_recording(rid, true); });
  parts_.reporter.log(QStringLiteral("Live-Aufnahme wird manuell gestoppt: %1:%2").arg(item.kind).arg(item.id),
                      LIVE_STOPPING_TEXT);
  return true;
}

// Counts the accepted stop requests, so rows that are already stopping or finalizing are left out.
int LiveBridge::stop_all_live_recordings() {
  int stopped = 0;
  for (const LiveRow& row : active_live_rows()) {
    if (stop_live_item(row.id)) ++stopped;
  }
  return stopped;
}

// Removes a row that is not being recorded and refuses one that is; force_remove_live_item() is
// the way without that refusal.
void LiveBridge::remove_live_item(const QString& id) {
  const LiveItemId item = parse_item_id(id);
  if (item.kind == u"legacy") return remove_twitch_follow(item.id);
  if (const auto row = runtime_row(QStringLiteral("%1:%2").arg(item.kind).arg(item.id))) {
    if (STOPPABLE_STATUSES.contains(row->value(QStringLiteral("status")).toString())) {
      throw UserError(QStringLiteral("Die Aufnahme läuft noch. Bitte zuerst stoppen und speichern."));
    }
  }
  if (item.kind == u"follow") {
    // Through the runtime thread: a recording that a pass started since the
    // check above is stopped and saved before the follow goes.
    remove_streamer_follow(item.id);
  } else {
    // Unlike a follow, a one-shot request is deleted right here on the calling thread.
    store_->delete_transient_capture(item.id);
    parts_.reporter.log(QStringLiteral("Einmalige Live-Aufnahme aus der Ansicht entfernt: %1").arg(item.id));
  }
  refresh_live();
}

// Stops and removes in one action on the runtime thread, so no tick can start something between
// the two steps. It returns before this has happened; the window is refreshed by run() after the
// action.
void LiveBridge::force_remove_live_item(const QString& id) {
  const LiveItemId item = parse_item_id(id);
  if (item.kind == u"legacy") return force_remove_twitch_follow(item.id);
  const QString key = QStringLiteral("%1:%2").arg(item.kind).arg(item.id);
  queue_action([this, item, key](LiveRuntime& runtime) {
    RuntimeEvents events;
    if (item.kind == u"follow") return runtime.remove_follow(item.id);
    // Looked up when the action runs, not when it is queued, because the recording may have
    // started or ended in between.
    if (const auto row = runtime_row(key)) {
      if (const auto recording_id = optional_id(row->value(QStringLiteral("recording_id")))) {
        events = runtime.stop_recording(*recording_id, false);
      }
    }
    store_->delete_transient_capture(item.id);
    return events;
  });
  parts_.reporter.log(QStringLiteral("Live-Eintrag wird nach bestätigtem Abbruch entfernt: %1").arg(key));
}

// Asks for a check without waiting for the next scheduled one. For a follow that is a probe; a
// one-shot request may first have to be reopened.
void LiveBridge::retry_live_item(const QString& id) {
  const LiveItemId item = parse_item_id(id);
  if (item.kind == u"legacy") return retry_live_recording(item.id);
  const qint64 item_id = item.id;
  if (item.kind == u"follow") {
    queue_action([item_id](LiveRuntime& runtime) { return runtime.probe_follow_now(item_id); });
  } else {
    queue_action([this, item_id](LiveRuntime& runtime) {
      // A completed request is set back to pending before the probe. If the request is gone, the
      // exception reaches run() and is logged there.
      if (store_->get_capture_request(item_id).status == CaptureStatus::completed) {
        store_->update_capture_request(item_id, CaptureStatus::pending, std::nullopt, std::nullopt, parts_.clock.now());
      }
      return runtime.probe_capture_now(item_id);
    });
  }
  parts_.reporter.log(QStringLiteral("Live-Eintrag wird sofort geprüft: %1:%2").arg(item.kind).arg(item.id));
  ensure_running();
}

void LiveBridge::check_streamer_follow_now(qint64 follow_id) {
  // Called for its exception: an unknown id fails here, in front of the caller, instead of later
  // on the runtime thread.
  store_->get_follow(follow_id);
  queue_action([follow_id](LiveRuntime& runtime) { return runtime.probe_follow_now(follow_id); });
  parts_.reporter.log(QStringLiteral("Streamer wird sofort geprüft: follow:%1").arg(follow_id));
  ensure_running();
}

int LiveBridge::check_all_streamer_follows_now() {
  std::vector<qint64> ids;
  for (const LiveFollow& follow : store_->list_follows()) ids.push_back(follow.id);
  if (ids.empty()) return 0;
  // One action for the whole list, so the follows are probed without a tick in between. The ids
  // are copied into it, and a follow removed before its turn is skipped.
  queue_action([this, ids](LiveRuntime& runtime) {
    RuntimeEvents events;
    for (qint64 id : ids) {
      // Closing then waits for the current probe at most; the events gathered so far are still
      // returned and handled.
      if (stop_.is_set()) break;
      try {
        const RuntimeEvents more = runtime.probe_follow_now(id);
        events.insert(events.end(), more.begin(), more.end());
      } catch (const NotFound&) {
      }
    }
    return events;
  });
  parts_.reporter.log(QStringLiteral("Alle gefolgten Streamer werden jetzt geprüft: %1").arg(ids.size()));
  ensure_running();
  // The number of follows the check was requested for; the probes themselves have yet to run.
  return static_cast<int>(ids.size());
}

}  // namespace velmora
