#include "controller/controller.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <algorithm>

#include "base/errors.h"
#include "controller/thread_names.h"
#include "engine/engine.h"
#include "engine/executables.h"
#include "engine/probe.h"
#include "engine/staging.h"
#include "engine/updater.h"
#include "planning/collections.h"
#include "planning/import_sessions.h"
#include "planning/importer.h"
#include "planning/queue.h"

namespace velmora {
namespace {

const QString CANCELLED_BY_USER = QStringLiteral("Vom Benutzer abgebrochen; Fortsetzung ist möglich.");
const QString NOT_STOPPED_YET =
    QStringLiteral("Der Download konnte noch nicht gestoppt werden. Bitte erneut versuchen.");

// A row read by an operation may move on before the operation's conditional
// write (the scheduler claims it, its job ends); the operation then reads it
// again. Each round needs another thread to have changed the row, so a few
// rounds are plenty.
constexpr int OPERATION_ROUNDS = 8;

class EngineAdapter final : public JobEngine {
 public:
  EngineAdapter(const QString& executable, const std::optional<QString>& ffmpeg)
      : engine_(executable, ffmpeg ? *ffmpeg : QString()) {}
  DownloadResult download(const DownloadRequest& request, const ProgressObserver& progress,
                          const EventFlag* cancel) override {
    return engine_.download(request, progress, cancel);
  }

 private:
  DownloadEngine engine_;
};

// Sources quoted in a refusal are cut, so a pasted page of text does not
// flood the status bar and the log.
constexpr int QUOTED_SOURCE_LENGTH = 80;

QString quoted_source(const QString& source) {
  const QString line = source.simplified();
  return line.size() <= QUOTED_SOURCE_LENGTH ? line : line.left(QUOTED_SOURCE_LENGTH - 1) + QStringLiteral("…");
}

// The engine's own check of a job's request, made when the row would be
// added: what Start would refuse never becomes a row that can only end in
// quarantine. Gives the German refusal, or nothing when the engine accepts it.
std::optional<QString> add_refusal(const QString& source, const QString& media_type, const QString& format) {
  DownloadRequest request;
  request.source = source;
  request.media_type = media_type;
  request.format_or_quality = format;
  // The job writes into the staging folder, never an empty one; the folder
  // is the window's to check.
  request.output_directory = QStringLiteral(".");
  try {
    validate_request(request);
    return std::nullopt;
  } catch (const InvalidArgument& refused) {
    if (!is_supported_media_url(source) && !is_plain_search_query(source.trimmed())) {
      return QStringLiteral("Quelle wird nicht unterstützt (nur Links unterstützter Seiten oder ein Suchbegriff): %1")
          .arg(quoted_source(source));
    }
    return QStringLiteral("Download-Anfrage abgelehnt: %1").arg(refused.message());
  }
}

qint64 queue_id(const QString& text) {
  bool ok = false;
  const qint64 id = text.trimmed().toLongLong(&ok);
  if (!ok) throw NotFound(QStringLiteral("Queue item %1 does not exist").arg(text));
  return id;
}

}  // namespace

LocalDownloadController::LocalDownloadController(RuntimePaths paths, ControllerOptions options)
    : paths_(std::move(paths)), options_(std::move(options)) {
  clock_ = options_.clock ? options_.clock : &SystemClock::instance();
  if (!options_.engine_factory) {
    options_.engine_factory = [](const QString& executable, const std::optional<QString>& ffmpeg) {
      return std::make_unique<EngineAdapter>(executable, ffmpeg);
    };
  }
  if (!options_.engine_version) {
    ProcessRunner* runner = options_.runner;
    options_.engine_version = [runner](const QString& executable) {
      return EngineUpdater({}, runner).installed_version(executable);
    };
  }
  if (!options_.engine_executable) options_.engine_executable = resolve_engine_executable;
  if (!options_.ffmpeg_location) options_.ffmpeg_location = find_ffmpeg;

  // 1. Folders, log, queue and import sessions.
  paths_.ensure_exists();
  activity_log_ = std::make_unique<DailyActivityLog>(paths_.logs(), *clock_);
  queue_ = std::make_unique<DownloadQueue>(paths_.database(), clock_);
  import_sessions_ = std::make_unique<ImportSessionStore>(paths_.import_database(), *clock_);

  // 2. Import-session repairs; their ids feed the start-up messages.
  recovered_age_gate_sessions_ = import_sessions_->recover_misclassified_age_restriction_pauses();
  rewound_access_check_sessions_ = import_sessions_->recover_youtube_bot_challenge_sessions();

  // 3. Settings.
  SettingsStore store(paths_.settings());
  settings_ = std::make_unique<SharedSettings>(store, store.load());

  // 4. Jobs a crash or quit left running.
  QStringList notices;
  if (settings_->snapshot().resume_unfinished_on_start) {
    const int n = queue_->recover_running(0.0);
    if (n > 0) notices << QStringLiteral("%1 unterbrochene Aufgabe(n) zur Fortsetzung vorgemerkt.").arg(n);
  } else {
    const int n = queue_->quarantine_interrupted();
    if (n > 0) notices << QStringLiteral("%1 unterbrochene Aufgabe(n) in Quarantäne belassen.").arg(n);
  }

  // The collaborators; nothing starts running here: the queue waits for start().
  rows_ = std::make_unique<QueueRows>(*queue_, *settings_, progress_);
  reporter_ = std::make_unique<ControllerReporter>(*activity_log_, *settings_, *rows_);

  // 5. YouTube recoveries: rows held back by a missing cookie store or an
  // access check are resumable, never broken.
  youtube_ = std::make_shared<YoutubeAccess>(YoutubeAccess::Parts{
      *queue_, *settings_, *reporter_, *clock_, paths_.youtube_verification_profiles(), options_.verification_browsers,
      make_session_probe(), [this] { scheduler_->pause(); }, options_.checkpoint});
  safety_ = options_.youtube_safety ? options_.youtube_safety : youtube_;
  for (const QString& notice : youtube_->recover_at_startup()) notices << notice;
  startup_notice_ = notices.join(u' ');

  jobs_ = std::make_unique<DownloadJobRunner>(DownloadJobRunner::Parts{
      *queue_, *settings_, *reporter_, progress_, registry_, *clock_, options_.runner, safety_, options_.checkpoint});
  scheduler_ = std::make_unique<DownloadScheduler>(DownloadScheduler::Parts{
      *queue_, *settings_, *reporter_, progress_, registry_, *jobs_, *clock_, [this] { return prepare_engine(); },
      safety_, options_.live_bridge, options_.checkpoint, options_.stop_poll_seconds});
  if (queue_->rows_set_aside_on_open() > 0) {
    activity_log_->append(QStringLiteral("%1 Eintrag/Einträge einer älteren Warteschlange waren ungültig und wurden "
                                         "beiseitegelegt (Tabelle queue_items_set_aside).")
                              .arg(queue_->rows_set_aside_on_open()));
  }
  live_ = make_live_bridge();
  MaintenanceActions::Parts upkeep{paths_, *settings_, *reporter_, *queue_, *activity_log_, *clock_, engine_gate_};
  upkeep.live = [this] { return live_.get(); };
  upkeep.installed_engine_version = [this] {
    return options_.engine_version(options_.engine_executable(paths_.engine_dir()));
  };
  upkeep.engine_source = options_.engine_source;
  upkeep.runner = options_.runner;
  upkeep.set_sign_in_launch = options_.set_sign_in_launch;
  upkeep.latest_application_release = options_.latest_application_release;
  upkeep.apply_youtube_policy = [this](const QString& mode, const QString& profile) {
    return apply_youtube_policy(mode, profile);
  };
  upkeep.start_queue = [this] { start(); };
  maintenance_ = std::make_unique<MaintenanceActions>(std::move(upkeep));
  imports_ = make_imports();
}

LocalDownloadController::~LocalDownloadController() {
  close();
  // A run that outlived close()'s bounded wait still uses the stores: finish
  // waiting for it before they go away with this object.
  scheduler_.reset();
  {
    std::lock_guard guard(pause_worker_lock_);
    if (pause_worker_.joinable()) pause_worker_.join();
  }
  if (stores_in_use_after_close_) {
    queue_->close();
    import_sessions_->close();
  }
}

bool LocalDownloadController::offers(ControllerOperation op) const {
  switch (op) {
    case ControllerOperation::add_request:
    case ControllerOperation::start:
    case ControllerOperation::pause:
    case ControllerOperation::retry_selected:
    case ControllerOperation::clear_queue:
    case ControllerOperation::cancel_queue_item:
    case ControllerOperation::remove_queue_item:
    case ControllerOperation::remember_import_source_directory:
    case ControllerOperation::close:
    case ControllerOperation::settings:
    case ControllerOperation::save_settings:
    case ControllerOperation::problem_log_rows:
    case ControllerOperation::diagnostic_log_rows:
    case ControllerOperation::persist_status_log:
    case ControllerOperation::engine_update_status:
    case ControllerOperation::install_engine_update:
    case ControllerOperation::application_update_release:
    case ControllerOperation::download_application_release:
    case ControllerOperation::skip_application_release:
    case ControllerOperation::apply_application_release:
    case ControllerOperation::add_live_one_shot:
    case ControllerOperation::stop_live_item:
    case ControllerOperation::remove_live_item:
    case ControllerOperation::force_remove_live_item:
    case ControllerOperation::check_all_streamer_follows_now:
    case ControllerOperation::check_streamer_follow_now:
    case ControllerOperation::add_streamer_follow:
    case ControllerOperation::streamer_follow_entries:
    case ControllerOperation::apply_follow_manager_result:
    case ControllerOperation::active_live_rows:
    case ControllerOperation::stop_all_live_recordings:
    case ControllerOperation::youtube_verification_browser_choices:
    case ControllerOperation::open_youtube_verification:
    case ControllerOperation::check_youtube_access:
    case ControllerOperation::resume_after_youtube_verification:
    case ControllerOperation::import_text_file:
    case ControllerOperation::begin_import_review:
    case ControllerOperation::import_session_rows:
    case ControllerOperation::import_preparation_active:
    case ControllerOperation::pause_import_session:
    case ControllerOperation::resume_import_session:
    case ControllerOperation::stop_import_session:
    case ControllerOperation::retry_import_session:
    case ControllerOperation::delete_import_session:
      return true;
    default:
      return false;
  }
}

void LocalDownloadController::checkpoint(RacePoint point, qint64 id) const {
  if (options_.checkpoint) options_.checkpoint(point, id);
}

// ---------------------------------------------------------------------------
// Window side

void LocalDownloadController::attach_window(WindowSink* window) {
  reporter_->attach(window);
  if (!window) return;
  // The handle is read here, on the window's thread, and the shutdown block
  // reason is made and removed there as well.
  live_->attach_window(window->native_window_handle(), [](std::function<void()> task) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
    } else {
      task();
    }
  });
  live_->ensure_running();
  live_->refresh_live();
  if (options_.live_bridge) {
    options_.live_bridge->move_pending_twitch_links();
  } else {
    live_->move_pending_twitch_links(*queue_);
  }
  window->apply_preferences(settings_->snapshot());
  window->set_youtube_access_required(safety_->closed_gate().value_or(QString()));
  reporter_->push_all();
  if (!startup_notice_.isEmpty()) reporter_->status(startup_notice_);
  live_->report_startup();
  if (const int dropped = live_->discarded_startup_one_shots(); dropped > 0) {
    reporter_->log(QStringLiteral("%1 alte Einmal-Live-Aufnahme(n) beim Programmstart verworfen.").arg(dropped));
  }
  if (!rewound_access_check_sessions_.empty()) {
    reporter_->log(QStringLiteral("%1 TXT-Import wurde nach einer vorherigen YouTube-Zugriffsprüfung zur sicheren "
                                  "Wiederholung vorbereitet.")
                       .arg(rewound_access_check_sessions_.size()));
  }
  if (!recovered_age_gate_sessions_.empty()) {
    reporter_->log(
        QStringLiteral("%1 fälschlich als YouTube-Limit pausierter TXT-Import wurde automatisch fortgesetzt.")
            .arg(recovered_age_gate_sessions_.size()));
  }
  imports_->resume_at_start();
}

void LocalDownloadController::refresh_queue_item(qint64 id) {
  if (std::optional<QueueRow> row = rows_->one(id)) {
    if (WindowSink* window = reporter_->window()) window->update_queue_item(std::move(*row));
  } else {
    reporter_->push_all();
  }
}

void LocalDownloadController::save_settings(const QVariantMap& values) {
  maintenance_->save_settings(values);
}

std::vector<ProblemLogRow> LocalDownloadController::problem_log_rows() {
  return maintenance_->problem_log_rows();
}

std::vector<DiagnosticLogRow> LocalDownloadController::diagnostic_log_rows() {
  return maintenance_->diagnostic_log_rows();
}

void LocalDownloadController::persist_status_log(const QString& raw_status) {
  maintenance_->persist_status_log(raw_status);
}

EngineUpdateStatus LocalDownloadController::engine_update_status() {
  return maintenance_->engine_update_status();
}

QString LocalDownloadController::install_engine_update() {
  return maintenance_->install_engine_update();
}

std::optional<ApplicationReleaseInfo> LocalDownloadController::application_update_release(bool force) {
  return maintenance_->application_update_release(force);
}

DownloadedApplicationUpdateInfo LocalDownloadController::download_application_release(
    const ApplicationReleaseInfo& release) {
  return maintenance_->download_application_release(release);
}

void LocalDownloadController::skip_application_release(const QString& version) {
  maintenance_->skip_application_release(version);
}

void LocalDownloadController::apply_application_release(const DownloadedApplicationUpdateInfo& update) {
  maintenance_->apply_application_release(update);
}

// ---------------------------------------------------------------------------
// Queue operations

QueueRowsResult LocalDownloadController::add_request(const window::DownloadRequest& request) {
  const std::optional<ImportEntry> entry = parse_import_line(request.source);
  if (!entry) {
    reporter_->status(QStringLiteral("Der Eintrag ist leer oder ungültig."));
    return queue_rows();
  }
  const QString media_type = request.media_type.trimmed().toLower();
  QString format = request.format_or_quality.trimmed();
  if (media_type == QStringLiteral("audio")) format = format.toLower();
  // A playlist or channel becomes its videos, one row each, read off the GUI thread.
  if (is_youtube_collection_url(entry->value)) {
    imports_->add_collection(entry->value, request);
    return queue_rows();
  }
  if (const std::optional<QString> refusal = add_refusal(entry->value, media_type, format)) {
    reporter_->status(*refusal);
    return queue_rows();
  }
  const EnqueueResult result = queue_->enqueue(*entry, std::nullopt, media_type, format, request.output_folder);
  if (result.inserted) {
    reporter_->log(QStringLiteral("Zur Warteschlange hinzugefügt: %1").arg(entry->value));
  } else {
    reporter_->log(QStringLiteral("Schon vorhanden – übersprungen: %1").arg(entry->value));
  }
  if (!request.output_folder.trimmed().isEmpty()) {
    settings_->update_and_save([&](Settings& s) { s.download_directory = request.output_folder.trimmed(); });
  }
  return reporter_->push_all();
}

QueueRowsResult LocalDownloadController::start() {
  if (closed_) return queue_rows();
  const int reconciled = jobs_->reconcile_collisions();
  if (reconciled > 0) {
    reporter_->log(QStringLiteral("%1 bereits vorhandene Download(s) als fertig erkannt.").arg(reconciled));
    reporter_->push_all();
  }
  if (const std::optional<QString> gate = safety_->closed_gate()) {
    if (WindowSink* window = reporter_->window()) window->set_youtube_access_required(*gate);
    reporter_->status(QStringLiteral("YouTube-Zugriff noch nicht bestätigt. Bitte zuerst die Browser-Sitzung prüfen."));
    return queue_rows();
  }
  {
    const int moved = options_.live_bridge ? options_.live_bridge->move_pending_twitch_links()
                                           : live_->move_pending_twitch_links(*queue_);
    if (moved > 0) reporter_->log(QStringLiteral("%1 Twitch-Link(s) in den Live-Tab verschoben.").arg(moved));
  }
  // Starting the queue is also when a live runtime that waited for an engine
  // gets its next chance.
  live_->ensure_running();
  scheduler_->start();
  return queue_rows();
}

// ---------------------------------------------------------------------------
// YouTube verification

StrictSessionProbe LocalDownloadController::make_session_probe() {
  if (options_.session_probe) return options_.session_probe;
  return [this](const QString& source, const QString& cookie_spec) {
    InfoProbeOptions probe_options;
    probe_options.cookies_from_browser = cookie_spec;
    // Proves the isolated session itself: no anonymous fallback, and only a
    // clean answer counts.
    probe_options.allow_cookie_fallback = false;
    probe_options.require_success = true;
    probe_options.runner = options_.runner;
    YtDlpInfoProbe(options_.engine_executable(paths_.engine_dir()), probe_options).inspect(source);
  };
}

YoutubeVerificationBrowserChoices LocalDownloadController::youtube_verification_browser_choices() {
  return youtube_->browser_choices();
}

YoutubeVerificationOpenResult LocalDownloadController::open_youtube_verification(const QString& url,
                                                                                 const QString& browser) {
  return youtube_->open_verification(url, browser);
}

YoutubeAccessCheckResult LocalDownloadController::check_youtube_access(const QString& url,
                                                                       const std::optional<QString>& browser_key) {
  return youtube_->check_access(url, browser_key);
}

QueueRowsResult LocalDownloadController::resume_after_youtube_verification() {
  youtube_->prepare_resume();
  return start();
}

int LocalDownloadController::apply_youtube_policy(const QString& previous_mode, const QString& previous_profile) {
  const int released = youtube_->apply_policy(previous_mode, previous_profile);
  if (released > 0) reporter_->push_all();
  return released;
}

QueueRowsResult LocalDownloadController::pause() {
  // Said before the stop is requested: the scheduler's own "paused" status,
  // sent once the last job has ended, must come after it, not be overwritten.
  reporter_->status(
      QStringLiteral("Warteschlange pausiert – laufende Prozesse werden im Hintergrund sicher gestoppt."));
  scheduler_->pause();
  start_pausing_imports();
  return std::nullopt;
}

void LocalDownloadController::start_pausing_imports() {
  std::lock_guard guard(pause_worker_lock_);
  // After close() the session store is shut; there is nothing left to pause.
  if (closed_) return;
  // The previous pause thread has at most a few sessions to write; pausing
  // twice in a row waits for it rather than running two at once.
  if (pause_worker_.joinable()) pause_worker_.join();
  pause_worker_ = std::thread([this] {
    name_current_thread(QStringLiteral("velmora-pause-imports"));
    int paused = 0;
    try {
      paused = imports_->pause_all_import_sessions();
    } catch (const std::exception& error) {
      // A failing session store must not take the application down with this thread.
      reporter_->log(QStringLiteral("TXT-Importe konnten nicht pausiert werden: %1").arg(error_message(error)));
    }
    if (paused > 0) reporter_->log(QStringLiteral("%1 TXT-Import(e) pausiert.").arg(paused));
  });
}

QueueRowsResult LocalDownloadController::retry_selected(const QStringList& ids) {
  int n = 0;
  for (const QString& text : ids) {
    bool ok = false;
    const qint64 id = text.trimmed().toLongLong(&ok);
    if (!ok) continue;
    for (int round = 0; round < OPERATION_ROUNDS; ++round) {
      std::optional<QueueItem> item;
      try {
        item = queue_->get(id);
      } catch (const NotFound&) {
        break;
      }
      // A running row keeps its one job; it can be retried once that has ended.
      if (item->status == queue_status::RUNNING) break;
      checkpoint(RacePoint::operation_read, id);
      if (queue_->transition(id, item->status, QueueTransition::retry_in(0.0, std::nullopt))) {
        ++n;
        break;
      }
    }
  }
  reporter_->log(QStringLiteral("%1 %2 erneut vorgemerkt.")
                     .arg(n)
                     .arg(n == 1 ? QStringLiteral("Eintrag") : QStringLiteral("Einträge")));
  reporter_->push_all();
  if (n > 0) return start();
  return queue_rows();
}

QueueRowsResult LocalDownloadController::clear_queue(bool completed_only) {
  if (completed_only) {
    const int n = queue_->delete_with_statuses({queue_status::COMPLETED});
    reporter_->log(QStringLiteral("%1 abgeschlossene Einträge aus der Liste entfernt.").arg(n));
  } else {
    if (!queue_->list_items(QStringList{queue_status::RUNNING}, 1).empty()) {
      reporter_->status(
          QStringLiteral("Aktive Downloads zuerst pausieren; danach kann die gesamte Liste geleert werden."));
      return queue_rows();
    }
    // Rows that may hold partial files go one by one, each in a conditional
    // write, so only a row that really left the list loses its files; a row
    // claimed meanwhile is running and stays. Quarantined rows keep their
    // files, as the confirmation promises.
    int n = 0;
    for (const QueueItem& item :
         queue_->list_items(QStringList{queue_status::PENDING, queue_status::RETRY_WAIT, queue_status::PAUSED})) {
      if (!queue_->transition(item.id, item.status, QueueTransition::deleted())) continue;
      ++n;
      progress_.drop(item.id);
      discard_working_files(item);
    }
    // The rest in one statement.
    n += queue_->delete_with_statuses({queue_status::PENDING, queue_status::RETRY_WAIT, queue_status::PAUSED,
                                       queue_status::COMPLETED, queue_status::NEEDS_ATTENTION, queue_status::FAILED});
    reporter_->log(QStringLiteral("%1 Einträge aus der Warteschlange entfernt. Fertige Medien und Quarantäne-Dateien "
                                  "bleiben erhalten.")
                       .arg(n));
  }
  return reporter_->push_all();
}

bool LocalDownloadController::cancel_queue_item(const QString& id_text) {
  const qint64 id = queue_id(id_text);
  for (int round = 0; round < OPERATION_ROUNDS; ++round) {
    const QueueItem item = queue_->get(id);
    if (item.status == queue_status::RUNNING) {
      // Claims register their job under the same lock, so a running row
      // without a flag has no job left to cancel.
      const std::shared_ptr<EventFlag> flag = registry_.cancel_flag(id);
      if (!flag) return false;
      flag->set();
      reporter_->status(QStringLiteral("Download wird abgebrochen: %1").arg(title_or_source(item)));
      return true;
    }
    if (item.status != queue_status::PENDING && item.status != queue_status::RETRY_WAIT) return false;
    checkpoint(RacePoint::operation_read, id);
    if (queue_->transition(id, item.status,
                           QueueTransition::set_to(QueueTransition::Target::paused, CANCELLED_BY_USER))) {
      reporter_->log(QStringLiteral("Download abgebrochen und pausiert: %1").arg(title_or_source(item)));
      reporter_->push_all();
      return true;
    }
  }
  return false;
}

void LocalDownloadController::remove_queue_item(const QString& id_text) {
  const qint64 id = queue_id(id_text);
  for (int round = 0; round < OPERATION_ROUNDS; ++round) {
    QueueItem item = queue_->get(id);
    if (item.status == queue_status::RUNNING) {
      // Under the worker lock a running row cannot change hands: its job
      // stores its last write under the same lock, so the request either
      // reaches the job or the row is read again below as it now stands.
      auto guard = registry_.lock();
      item = queue_->get(id);
      if (item.status == queue_status::RUNNING) {
        if (!registry_.request_removal(id)) throw UserError(NOT_STOPPED_YET);
        reporter_->status(QStringLiteral("Download wird gestoppt und anschließend aus der Warteschlange entfernt."));
        return;
      }
    }
    checkpoint(RacePoint::operation_read, id);
    if (queue_->transition(id, item.status, QueueTransition::deleted())) {
      progress_.drop(id);
      reporter_->log(QStringLiteral("Queue-Eintrag entfernt: %1").arg(title_or_source(item)));
      // A paused or waiting row leaves its partial download behind otherwise.
      if (item.status != queue_status::COMPLETED) discard_working_files(item);
      reporter_->push_all();
      return;
    }
  }
  throw UserError(NOT_STOPPED_YET);
}

void LocalDownloadController::discard_working_files(const QueueItem& item) {
  const std::optional<QString> marker = source_marker_from_item(item.value, item.media_id);
  if (!marker) return;
  // The staging folder is shared: a running job of the same media keeps its files.
  for (const QueueItem& running : queue_->list_items(QStringList{queue_status::RUNNING})) {
    if (source_marker_from_item(running.value, running.media_id) == marker) return;
  }
  // Removing a row never creates folders for it.
  const int deleted = discard_job_artifacts(staging_paths(item_base_folder(item, *settings_), false), *marker);
  if (deleted > 0) {
    reporter_->log(QStringLiteral("%1 temporäre Datei(en) gelöscht: %2").arg(deleted).arg(title_or_source(item)));
  }
}

void LocalDownloadController::set_max_concurrent_downloads(int value) {
  const int n = std::clamp(value, 1, 3);
  settings_->update_and_save([&](Settings& s) { s.max_concurrent_downloads = n; });
  reporter_->log(QStringLiteral("Parallele Downloads eingestellt: %1").arg(n));
}

void LocalDownloadController::remember_import_source_directory(const QString& path) {
  const QString expanded = expand_home(path.trimmed());
  if (expanded.isEmpty()) return;
  const QFileInfo info(expanded);
  const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
  settings_->update_and_save([&](Settings& s) { s.last_import_directory = folder; });
}

// ---------------------------------------------------------------------------
// Engine of a run

std::unique_ptr<JobEngine> LocalDownloadController::prepare_engine() {
  const QString executable = options_.engine_executable(paths_.engine_dir());
  const std::optional<QString> version = options_.engine_version(executable);
  if (!version) {
    // Updating the engine automatically is left to the update prompt: without
    // an engine, the user is asked to install the offered one.
    reporter_->status(QStringLiteral("Download-Engine fehlt. Bitte das angebotene Update installieren."));
    return nullptr;
  }
  std::unique_ptr<JobEngine> engine =
      std::make_unique<GatedJobEngine>(options_.engine_factory(executable, options_.ffmpeg_location()), engine_gate_);
  reporter_->log(QStringLiteral("Download-Engine bereit: %1").arg(*version));
  return engine;
}

// ---------------------------------------------------------------------------
// Shutdown

void LocalDownloadController::close() {
  if (close_began_.exchange(true)) return;
  closed_ = true;
  scheduler_->stop_for_close();
  const bool outlived = !scheduler_->wait_until_idle(15.0);
  {
    std::lock_guard guard(pause_worker_lock_);
    if (pause_worker_.joinable()) pause_worker_.join();
  }
  // Import workers end and files still being read are given up before the
  // stores close; a file read that outlives the wait creates nothing.
  imports_->close();
  // Recordings are stopped and saved before the stores and the window go.
  live_->close();
  // A run that outlived its wait still uses the stores: they stay open
  // until it ends (the destructor waits for it), never closed under it.
  if (outlived) {
    // Nor may it report to a window that is about to be destroyed.
    reporter_->attach(nullptr);
    stores_in_use_after_close_ = true;
    return;
  }
  import_sessions_->close();
  queue_->close();
}

}  // namespace velmora
