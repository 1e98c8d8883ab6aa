#include "controller/controller.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <cmath>

#ifdef __linux__
#include <pthread.h>
#endif

#include "base/errors.h"
#include "base/process.h"
#include "base/text.h"
#include "engine/errors.h"
#include "engine/executables.h"
#include "engine/staging.h"
#include "engine/updater.h"
#include "planning/import_sessions.h"
#include "planning/importer.h"
#include "planning/queue.h"

namespace velmora {
namespace {

using std::chrono::milliseconds;

const QString PAUSED_BY_USER = QStringLiteral("Vom Benutzer pausiert; Fortsetzung ist verfügbar.");
const QString CANCELLED_BY_USER = QStringLiteral("Vom Benutzer abgebrochen; Fortsetzung ist möglich.");
const QString COLLISION_TEXT = QStringLiteral("Zieldatei existiert bereits:");

void name_thread([[maybe_unused]] const QString& name) {
#ifdef __linux__
  // The kernel keeps 15 bytes of a thread name.
  pthread_setname_np(pthread_self(), name.left(15).toUtf8().constData());
#endif
}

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

// Rounds halves to the even neighbour, as the duration texts require.
long long round_half_even(double value) {
  return static_cast<long long>(std::nearbyint(value));
}

QString title_or_source(const QueueItem& item) {
  return item.title && !item.title->isEmpty() ? *item.title : item.value;
}

}  // namespace

QString duration_text(double seconds) {
  const double s = std::max(0.0, seconds);
  if (s < 60) return QStringLiteral("%1 Sekunden").arg(static_cast<long long>(s));
  if (s < 3600) return QStringLiteral("%1 Minuten").arg(std::max(1LL, round_half_even(s / 60.0)));
  return QStringLiteral("%1 Stunden").arg(QString::number(s / 3600.0, 'f', 1));
}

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
  startup_notice_ = notices.join(u' ');
  // Nothing starts running here: the queue waits for start().
}

LocalDownloadController::~LocalDownloadController() {
  close();
  // A thread that outlived close()'s bounded waits still uses the stores:
  // finish waiting for it before they go away with this object.
  if (worker_.joinable()) worker_.join();
  if (pause_worker_.joinable()) pause_worker_.join();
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
    case ControllerOperation::diagnostic_log_rows:
    case ControllerOperation::persist_status_log:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Window side

void LocalDownloadController::attach_window(WindowSink* window) {
  window_ = window;
  if (!window) return;
  if (options_.live_bridge) options_.live_bridge->move_pending_twitch_links();
  window->apply_preferences(settings_->snapshot());
  const std::optional<QString> gate = options_.youtube_safety ? options_.youtube_safety->closed_gate() : std::nullopt;
  window->set_youtube_access_required(gate.value_or(QString()));
  push_all();
  if (!startup_notice_.isEmpty()) status(startup_notice_);
  if (!rewound_access_check_sessions_.empty()) {
    log(QStringLiteral("%1 TXT-Import wurde nach einer vorherigen YouTube-Zugriffsprüfung zur sicheren Wiederholung "
                       "vorbereitet.")
            .arg(rewound_access_check_sessions_.size()));
  }
  if (!recovered_age_gate_sessions_.empty()) {
    log(QStringLiteral("%1 fälschlich als YouTube-Limit pausierter TXT-Import wurde automatisch fortgesetzt.")
            .arg(recovered_age_gate_sessions_.size()));
  }
}

QueueRow LocalDownloadController::to_row(const QueueItem& item) {
  static const std::map<QString, QString> labels = {
      {queue_status::PENDING, QStringLiteral("Bereit")},
      {queue_status::RUNNING, QStringLiteral("Läuft")},
      {queue_status::RETRY_WAIT, QStringLiteral("Wartet")},
      {queue_status::COMPLETED, QStringLiteral("Fertig")},
      {queue_status::NEEDS_ATTENTION, QStringLiteral("Quarantäne")},
      {queue_status::FAILED, QStringLiteral("Quarantäne (5×)")},
  };
  QueueRow row;
  row.id = item.id;
  row.source = title_or_source(item);
  const bool audio = item.media_type == QStringLiteral("audio");
  row.media_type = audio ? QStringLiteral("Audio") : QStringLiteral("Video");
  row.format_or_quality = audio ? item.format_or_quality.toUpper() : item.format_or_quality;
  const auto label = labels.find(item.status);
  row.status = label != labels.end() ? label->second : item.status;
  row.status_code = item.status;
  const bool running = item.status == queue_status::RUNNING;
  row.active = running;
  if (item.status == queue_status::COMPLETED) {
    row.progress = 1.0;
  } else if (running) {
    std::lock_guard guard(progress_lock_);
    const auto found = progress_.find(item.id);
    const Progress p = found != progress_.end() ? found->second : Progress{};
    // A running job never shows 100 % before its files are in place.
    row.progress = std::min(p.fraction, 0.99);
    row.downloaded_bytes = p.downloaded_bytes;
    row.total_bytes = p.total_bytes;
    row.eta_seconds = p.eta_seconds;
    row.speed_bytes_per_second = p.speed_bytes_per_second;
    row.progress_indeterminate = p.indeterminate;
  } else {
    row.progress = 0.0;
  }
  const bool set_aside = item.status == queue_status::NEEDS_ATTENTION || item.status == queue_status::FAILED;
  const bool has_destination = item.destination && !item.destination->isEmpty();
  if (has_destination) {
    row.destination = *item.destination;
  } else if (set_aside && item.last_error) {
    row.destination = *item.last_error;
  } else {
    row.destination = item.output_directory;
  }
  const QString base =
      item.output_directory.isEmpty() ? settings_->snapshot().download_directory : item.output_directory;
  if (has_destination) {
    row.folder_path = QFileInfo(*item.destination).absolutePath();
  } else if (running || item.status == queue_status::PAUSED) {
    row.folder_path = download_layout(base, false).in_progress_directory;
  } else {
    row.folder_path = download_layout(base, false).queue_directory;
  }
  return row;
}

std::vector<QueueRow> LocalDownloadController::queue_rows() {
  std::vector<QueueRow> rows;
  for (const QueueItem& item : queue_->list_items()) rows.push_back(to_row(item));
  return rows;
}

void LocalDownloadController::push_all() {
  if (WindowSink* window = window_.load()) window->set_queue_items(queue_rows());
}

void LocalDownloadController::push_item(qint64 id) {
  WindowSink* window = window_.load();
  if (!window) return;
  try {
    window->update_queue_item(to_row(queue_->get(id)));
  } catch (const NotFound&) {
    // The row vanished meanwhile (removed by the user); nothing to show.
  }
}

void LocalDownloadController::refresh_window() {
  push_all();
}

void LocalDownloadController::refresh_queue_item(qint64 id) {
  try {
    const QueueItem item = queue_->get(id);
    if (WindowSink* window = window_.load()) window->update_queue_item(to_row(item));
  } catch (const NotFound&) {
    push_all();
  }
}

void LocalDownloadController::log(const QString& text, const QString& display) {
  try {
    activity_log_->append(text);
  } catch (const std::exception&) {
    // A full or read-only disk must not stop the entry reaching the window.
  }
  if (WindowSink* window = window_.load()) window->append_log(display.isEmpty() ? text : display);
}

void LocalDownloadController::status(const QString& text) {
  if (WindowSink* window = window_.load()) window->set_status(text);
}

void LocalDownloadController::notify(const QString& event, const QString& title, const QString& message) {
  const Settings s = settings_->snapshot();
  if (!s.notifications_enabled) return;
  if (s.notification_events != QStringLiteral("all") && s.notification_events != event) return;
  if (WindowSink* window = window_.load()) window->show_notification(title, message);
}

QStringList LocalDownloadController::diagnostic_log_rows() {
  QStringList rows;
  for (const ActivityLogEntry& entry : activity_log_->read_entries()) {
    rows << (entry.timestamp.isEmpty() ? entry.message : QStringLiteral("[%1] %2").arg(entry.timestamp, entry.message));
  }
  return rows;
}

void LocalDownloadController::persist_status_log(const QString& raw_status) {
  const QString text = raw_status.trimmed();
  if (text.isEmpty()) return;
  try {
    activity_log_->append(text);
  } catch (const std::exception&) {
  }
}

// ---------------------------------------------------------------------------
// Queue operations

QueueRowsResult LocalDownloadController::add_request(const window::DownloadRequest& request) {
  const std::optional<ImportEntry> entry = parse_import_line(request.source);
  if (!entry) {
    status(QStringLiteral("Der Eintrag ist leer oder ungültig."));
    return queue_rows();
  }
  const QString media_type = request.media_type.trimmed().toLower();
  QString format = request.format_or_quality.trimmed();
  if (media_type == QStringLiteral("audio")) format = format.toLower();
  const EnqueueResult result = queue_->enqueue(*entry, std::nullopt, media_type, format, request.output_folder);
  if (result.inserted) {
    log(QStringLiteral("Zur Warteschlange hinzugefügt: %1").arg(entry->value));
  } else {
    log(QStringLiteral("Schon vorhanden – übersprungen: %1").arg(entry->value));
  }
  if (!request.output_folder.trimmed().isEmpty()) {
    settings_->update_and_save([&](Settings& s) { s.download_directory = request.output_folder.trimmed(); });
  }
  std::vector<QueueRow> rows = queue_rows();
  if (WindowSink* window = window_.load()) window->set_queue_items(rows);
  return rows;
}

QueueRowsResult LocalDownloadController::start() {
  if (closed_) return queue_rows();
  const int reconciled = reconcile_collisions();
  if (reconciled > 0) {
    log(QStringLiteral("%1 bereits vorhandene Download(s) als fertig erkannt.").arg(reconciled));
    push_all();
  }
  if (options_.youtube_safety) {
    if (const std::optional<QString> gate = options_.youtube_safety->closed_gate()) {
      if (WindowSink* window = window_.load()) window->set_youtube_access_required(*gate);
      status(QStringLiteral("YouTube-Zugriff noch nicht bestätigt. Bitte zuerst die Browser-Sitzung prüfen."));
      return queue_rows();
    }
  }
  if (options_.live_bridge) {
    const int moved = options_.live_bridge->move_pending_twitch_links();
    if (moved > 0) log(QStringLiteral("%1 Twitch-Link(s) in den Live-Tab verschoben.").arg(moved));
  }
  // A stop may still be winding down the previous run: give it two seconds.
  if (worker_alive_ && stop_requested_.is_set()) {
    for (int i = 0; i < 40 && worker_alive_; ++i) std::this_thread::sleep_for(milliseconds(50));
  }
  {
    std::lock_guard guard(worker_lock_);
    if (worker_alive_) {
      status(QStringLiteral("Die Warteschlange läuft bereits."));
      return queue_rows();
    }
    if (worker_.joinable()) worker_.join();
    stop_requested_.clear();
    const int resumed = queue_->resume_paused();
    if (WindowSink* window = window_.load()) window->set_busy(true);
    status(resumed > 0 ? QStringLiteral("Pausierte Downloads werden fortgesetzt …")
                       : QStringLiteral("Warteschlange wird vorbereitet …"));
    worker_alive_ = true;
    worker_ = std::thread([this] { run_scheduler(); });
  }
  return queue_rows();
}

QueueRowsResult LocalDownloadController::pause() {
  // Said before the stop is requested: the scheduler's own "paused" status,
  // sent once the last job has ended, must come after it, not be overwritten.
  status(QStringLiteral("Warteschlange pausiert – laufende Prozesse werden im Hintergrund sicher gestoppt."));
  stop_requested_.set();
  std::vector<qint64> running;
  {
    std::lock_guard guard(worker_lock_);
    for (auto& [id, flag] : active_cancel_events_) {
      flag->set();
      running.push_back(id);
    }
  }
  // Only the running rows change, and only while they still run (a job that
  // completes at this moment keeps its state); the rest of a large table stays.
  for (qint64 id : running) {
    if (queue_->mark_if(id, queue_status::RUNNING, queue_status::PAUSED, PAUSED_BY_USER)) push_item(id);
  }
  std::lock_guard guard(worker_lock_);
  if (pause_worker_.joinable()) pause_worker_.join();
  // After close() the session store is shut; there is nothing left to pause.
  if (closed_) return std::nullopt;
  pause_worker_ = std::thread([this] {
    name_thread(QStringLiteral("velmora-pause-imports"));
    int paused = 0;
    try {
      for (const ImportSession& session : import_sessions_->resumable()) {
        try {
          import_sessions_->pause_by_user(session.id);
          ++paused;
        } catch (const std::exception&) {
          // The session ended meanwhile.
        }
      }
    } catch (const std::exception& error) {
      // A failing session store must not take the application down with this thread.
      log(QStringLiteral("TXT-Importe konnten nicht pausiert werden: %1").arg(QString::fromUtf8(error.what())));
    }
    if (paused > 0) log(QStringLiteral("%1 TXT-Import(e) pausiert.").arg(paused));
  });
  return std::nullopt;
}

QueueRowsResult LocalDownloadController::retry_selected(const QStringList& ids) {
  int n = 0;
  for (const QString& text : ids) {
    bool ok = false;
    const qint64 id = text.trimmed().toLongLong(&ok);
    if (!ok) continue;
    try {
      // A running row keeps its one job; it can be retried once that has ended.
      if (queue_->get(id).status == queue_status::RUNNING) continue;
      queue_->retry(id, 0.0, std::nullopt);
      ++n;
    } catch (const NotFound&) {
    }
  }
  log(QStringLiteral("%1 %2 erneut vorgemerkt.")
          .arg(n)
          .arg(n == 1 ? QStringLiteral("Eintrag") : QStringLiteral("Einträge")));
  push_all();
  if (n > 0) return start();
  return queue_rows();
}

QueueRowsResult LocalDownloadController::clear_queue(bool completed_only) {
  if (completed_only) {
    const int n = queue_->delete_with_statuses({queue_status::COMPLETED});
    log(QStringLiteral("%1 abgeschlossene Einträge aus der Liste entfernt.").arg(n));
  } else {
    if (!queue_->list_items(QStringList{queue_status::RUNNING}, 1).empty()) {
      status(QStringLiteral("Aktive Downloads zuerst pausieren; danach kann die gesamte Liste geleert werden."));
      return queue_rows();
    }
    const int n =
        queue_->delete_with_statuses({queue_status::PENDING, queue_status::RETRY_WAIT, queue_status::PAUSED,
                                      queue_status::COMPLETED, queue_status::NEEDS_ATTENTION, queue_status::FAILED});
    log(QStringLiteral("%1 Einträge aus der Warteschlange entfernt. Fertige Medien und Quarantäne-Dateien bleiben "
                       "erhalten.")
            .arg(n));
  }
  std::vector<QueueRow> rows = queue_rows();
  if (WindowSink* window = window_.load()) window->set_queue_items(rows);
  return rows;
}

bool LocalDownloadController::cancel_queue_item(const QString& id_text) {
  bool ok = false;
  const qint64 id = id_text.trimmed().toLongLong(&ok);
  if (!ok) throw NotFound(QStringLiteral("Queue item %1 does not exist").arg(id_text));
  const QueueItem item = queue_->get(id);
  if (item.status == queue_status::RUNNING) {
    std::shared_ptr<EventFlag> flag;
    {
      std::lock_guard guard(worker_lock_);
      const auto found = active_cancel_events_.find(id);
      if (found == active_cancel_events_.end()) return false;
      flag = found->second;
    }
    flag->set();
    status(QStringLiteral("Download wird abgebrochen: %1").arg(title_or_source(item)));
    return true;
  }
  if (item.status == queue_status::PENDING || item.status == queue_status::RETRY_WAIT) {
    queue_->mark(id, queue_status::PAUSED, CANCELLED_BY_USER);
    log(QStringLiteral("Download abgebrochen und pausiert: %1").arg(title_or_source(item)));
    push_all();
    return true;
  }
  return false;
}

void LocalDownloadController::remove_queue_item(const QString& id_text) {
  bool ok = false;
  const qint64 id = id_text.trimmed().toLongLong(&ok);
  if (!ok) throw NotFound(QStringLiteral("Queue item %1 does not exist").arg(id_text));
  const QueueItem item = queue_->get(id);
  if (item.status == queue_status::RUNNING) {
    std::lock_guard guard(worker_lock_);
    remove_after_cancel_.insert(id);
    const auto found = active_cancel_events_.find(id);
    if (found == active_cancel_events_.end()) {
      remove_after_cancel_.erase(id);
      throw UserError(QStringLiteral("Der Download konnte noch nicht gestoppt werden. Bitte erneut versuchen."));
    }
    found->second->set();
    status(QStringLiteral("Download wird gestoppt und anschließend aus der Warteschlange entfernt."));
    return;
  }
  queue_->remove(id);
  log(QStringLiteral("Queue-Eintrag entfernt: %1").arg(title_or_source(item)));
  push_all();
}

void LocalDownloadController::set_max_concurrent_downloads(int value) {
  const int n = std::clamp(value, 1, 3);
  settings_->update_and_save([&](Settings& s) { s.max_concurrent_downloads = n; });
  log(QStringLiteral("Parallele Downloads eingestellt: %1").arg(n));
}

void LocalDownloadController::remember_import_source_directory(const QString& path) {
  const QString expanded = expand_home(path.trimmed());
  if (expanded.isEmpty()) return;
  const QFileInfo info(expanded);
  const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
  settings_->update_and_save([&](Settings& s) { s.last_import_directory = folder; });
}

bool LocalDownloadController::is_running() {
  return worker_alive_;
}

bool LocalDownloadController::wait_until_idle(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(static_cast<long long>(seconds * 1000));
  while (worker_alive_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
  return !worker_alive_;
}

// ---------------------------------------------------------------------------
// Scheduler

void LocalDownloadController::wait_on_stop(double seconds) {
  clock_->wait(stop_requested_, seconds);
}

bool LocalDownloadController::ensure_engine() {
  const QString executable = options_.engine_executable(paths_.engine_dir());
  if (options_.engine_version(executable)) return true;
  // Updating the engine automatically is left to the update prompt: without
  // an engine, the user is asked to install the offered one.
  status(QStringLiteral("Download-Engine fehlt. Bitte das angebotene Update installieren."));
  return false;
}

bool LocalDownloadController::is_youtube_job(const QueueItem& item) const {
  return is_youtube_source(item.kind, item.value);
}

void LocalDownloadController::run_scheduler() {
  name_thread(QStringLiteral("velmora-download-worker"));
  struct RunningJob {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    bool youtube = false;
  };
  std::map<qint64, RunningJob> running;
  std::unique_ptr<JobEngine> engine;

  auto reap = [&] {
    for (auto it = running.begin(); it != running.end();) {
      if (!it->second.done->load()) {
        ++it;
        continue;
      }
      it->second.thread.join();
      {
        std::lock_guard guard(worker_lock_);
        active_cancel_events_.erase(it->first);
      }
      it = running.erase(it);
    }
  };

  auto finish = [&] {
    // Every job thread ends before the scheduler does, so no job outlives it.
    for (auto& [id, job] : running) job.thread.join();
    running.clear();
    if (WindowSink* window = window_.load()) window->set_busy(false);
    if (!stop_requested_.is_set()) push_all();
    worker_alive_ = false;
  };

  try {
    status(QStringLiteral("Download-Engine wird vorbereitet …"));
    if (!ensure_engine()) {
      finish();
      return;
    }
    const QString executable = options_.engine_executable(paths_.engine_dir());
    engine = options_.engine_factory(executable, options_.ffmpeg_location());
    const std::optional<QString> version = options_.engine_version(executable);
    log(QStringLiteral("Download-Engine bereit: %1").arg(version.value_or(QStringLiteral("unbekannt"))));
    status(QStringLiteral("Warteschlange sucht den nächsten Download …"));

    for (;;) {
      reap();
      if (stop_requested_.is_set()) {
        if (running.empty()) {
          status(QStringLiteral("Warteschlange pausiert."));
          break;
        }
        std::this_thread::sleep_for(milliseconds(static_cast<long long>(options_.stop_poll_seconds * 1000)));
        continue;
      }
      const double now = clock_->now();
      double pause_until = 0;
      {
        std::lock_guard guard(pacing_lock_);
        pause_until = global_pause_until_;
      }
      if (now < pause_until) {
        const double remaining = std::floor(pause_until - now);
        status(QStringLiteral("Dienst antwortet mit Limit – Pause für %1.").arg(duration_text(remaining)));
        wait_on_stop(std::min(30.0, std::max(1.0, remaining)));
        continue;
      }
      int limit = static_cast<int>(std::clamp<qint64>(settings_->snapshot().max_concurrent_downloads, 1, 3));
      if (options_.youtube_safety) limit = options_.youtube_safety->limit_jobs(now, limit);
      if (options_.live_bridge && options_.live_bridge->has_active_recording()) limit = 1;
      int capacity = limit - static_cast<int>(running.size());
      std::vector<qint64> claimed;
      while (capacity > 0) {
        int running_youtube = 0;
        for (const auto& [id, job] : running) running_youtube += job.youtube ? 1 : 0;
        const bool youtube_waits =
            options_.youtube_safety && options_.youtube_safety->youtube_must_wait(now, running_youtube);
        std::optional<QueueItem> item = queue_->claim_next(now, youtube_waits);
        if (!item) break;
        // A row retried the moment its previous job stored the result can come
        // back before that job's thread was reaped; that thread is ending, so
        // wait for it instead of keeping two jobs under one id.
        if (const auto previous = running.find(item->id); previous != running.end()) {
          previous->second.thread.join();
          running.erase(previous);
        }
        {
          std::lock_guard guard(progress_lock_);
          progress_[item->id] = Progress{};
        }
        auto cancel = std::make_shared<EventFlag>();
        {
          std::lock_guard guard(worker_lock_);
          active_cancel_events_[item->id] = cancel;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        RunningJob job;
        job.youtube = is_youtube_job(*item);
        job.done = done;
        JobEngine* job_engine = engine.get();
        job.thread = std::thread([this, item = *item, cancel, done, job_engine] {
          name_thread(QStringLiteral("velmora-download-%1").arg(item.id));
          run_job(item, cancel, job_engine);
          done->store(true);
        });
        running.emplace(item->id, std::move(job));
        status(QStringLiteral("Download wird gestartet: %1").arg(item->value));
        claimed.push_back(item->id);
        --capacity;
      }
      for (qint64 id : claimed) push_item(id);
      if (running.empty() && capacity > 0) {
        const bool waiting = !queue_->list_items(QStringList{queue_status::RETRY_WAIT}, 1).empty();
        if (waiting) {
          wait_on_stop(5.0);
          continue;
        }
        status(QStringLiteral("Warteschlange abgeschlossen."));
        const QString action = settings_->snapshot().on_download_complete;
        if (action != QStringLiteral("nothing")) {
          if (WindowSink* window = window_.load()) window->handle_completion_action(action);
        }
        break;
      }
      wait_on_stop(0.2);
    }
  } catch (const std::exception& error) {
    // A failure of the loop itself ends this run; the rows stay as stored.
    log(QStringLiteral("Warteschlange unterbrochen: %1").arg(QString::fromUtf8(error.what())));
  }
  finish();
}

// ---------------------------------------------------------------------------
// Jobs

void LocalDownloadController::run_job(QueueItem item, std::shared_ptr<EventFlag> cancel, JobEngine* engine) {
  log(QStringLiteral("Start: %1").arg(item.value));
  bool youtube = is_youtube_job(item);
  bool succeeded = false;
  try {
    // Rows from older databases may carry no folder; they download below the
    // current download folder instead of the process's working directory.
    const QString base =
        item.output_directory.isEmpty() ? settings_->snapshot().download_directory : item.output_directory;
    const StagingPaths staging = staging_paths(base);
    const Settings s = settings_->snapshot();
    DownloadRequest request;
    request.source = item.value;
    request.media_type = item.media_type;
    request.format_or_quality = item.format_or_quality;
    request.output_directory = staging.in_progress_directory;
    request.subtitles_option = s.use_global_download_settings ? s.subtitles_option : QStringLiteral("none");
    request.thumbnail_option = s.use_global_download_settings ? s.thumbnail_option : QStringLiteral("none");
    request.gpu_acceleration = effective_gpu_acceleration();
    request.youtube_cookies_from_browser = s.youtube_cookies_from_browser;

    DownloadResult result;
    try {
      result = engine->download(
          request, [this, id = item.id](const ProgressUpdate& update) { handle_progress(id, update); }, cancel.get());
    } catch (const DownloadCancelled&) {
      drop_progress(item.id);
      if (take_removal(item.id)) {
        const std::optional<QString> marker = source_marker_from_item(item.value, item.media_id);
        const int deleted = marker ? discard_job_artifacts(staging, *marker) : 0;
        queue_->remove(item.id);
        QString text = QStringLiteral("Sofort abgebrochen und aus der Warteschlange entfernt: %1").arg(item.value);
        if (deleted > 0) text += QStringLiteral("; %1 temporäre Datei(en) gelöscht").arg(deleted);
        log(text);
        push_all();
      } else {
        queue_->mark(item.id, queue_status::PAUSED, PAUSED_BY_USER);
        log(QStringLiteral("Pausiert (Teil-Datei bleibt erhalten): %1").arg(item.value));
        push_item(item.id);
      }
      if (options_.youtube_safety) options_.youtube_safety->job_ended(youtube, false);
      return;
    } catch (const InvalidArgument& refused) {
      // A request the engine refuses can never succeed: set it aside at once.
      drop_progress(item.id);
      if (take_removal(item.id)) {
        queue_->remove(item.id);
        log(QStringLiteral("Fehlgeschlagen und aus der Warteschlange entfernt: %1 (%2)")
                .arg(item.value, refused.message()));
        push_all();
        return;
      }
      queue_->mark(item.id, queue_status::NEEDS_ATTENTION, refused.message());
      archive(queue_->get(item.id), refused.message(), item.attempt_count);
      notify(QStringLiteral("errors"), QStringLiteral("Download benötigt Aufmerksamkeit"), title_or_source(item));
      log(QStringLiteral("Manuell prüfen: %1 – %2").arg(item.value, refused.message()));
      push_item(item.id);
      return;
    } catch (const DownloadError& error) {
      const QString message = error.message().isEmpty() ? QStringLiteral("DownloadError") : error.message();
      if (options_.youtube_safety) options_.youtube_safety->job_ended(youtube, false);
      retry_decision(item, message);
      return;
    }
    finish_success(item, staging, result);
    succeeded = true;
  } catch (const std::exception& error) {
    // Anything else (a file error, a vanished row) still ends in a stored state.
    QString message = QString::fromUtf8(error.what());
    if (auto e = dynamic_cast<const FileError*>(&error)) message = e->message();
    if (auto e = dynamic_cast<const NotFound*>(&error)) message = e->message();
    try {
      if (message.isEmpty()) message = QStringLiteral("std::exception");
      retry_decision(item, message);
    } catch (const std::exception&) {
      // The row itself is gone; nothing is left to record.
    }
  }
  if (succeeded && options_.youtube_safety) options_.youtube_safety->job_ended(youtube, true);
}

void LocalDownloadController::finish_success(const QueueItem& item, const StagingPaths& staging,
                                             const DownloadResult& result) {
  QStringList files = result.destinations;
  if (files.isEmpty() && !result.destination.isEmpty()) files << result.destination;
  // The main file goes last, so that the last one moved is the destination.
  if (!result.destination.isEmpty() && files.contains(result.destination)) {
    files.removeAll(result.destination);
    files << result.destination;
  }
  QString destination;
  try {
    const QStringList moved = finalize_media_files(files, staging);
    destination = moved.isEmpty() ? QString() : moved.last();
  } catch (const TargetExists& exists) {
    const std::optional<QString> existing = existing_final_file(item);
    if (!existing) {
      retry_decision(item, QStringLiteral("Fertige Datei konnte nicht verschoben werden: %1").arg(exists.message()));
      return;
    }
    const bool removal = take_removal(item.id);
    if (const std::optional<QString> marker = source_marker_from_item(item.value, item.media_id)) {
      discard_job_artifacts(staging, *marker);
    }
    drop_progress(item.id);
    if (removal) {
      queue_->remove(item.id);
      log(QStringLiteral("Bereits vorhandener Download wurde aus der Warteschlange entfernt: %1").arg(item.value));
      push_all();
      return;
    }
    const QString title = result.title.isEmpty() ? title_or_source(item) : result.title;
    queue_->set_result(item.id, title, *existing);
    queue_->mark(item.id, queue_status::COMPLETED);
    log(QStringLiteral("Bereits vollständig vorhanden, als fertig erkannt: %1").arg(title));
    push_item(item.id);
    return;
  } catch (const std::exception& error) {
    QString message = QString::fromUtf8(error.what());
    if (auto e = dynamic_cast<const NotFound*>(&error)) message = e->message();
    if (auto e = dynamic_cast<const FileError*>(&error)) message = e->message();
    retry_decision(item, QStringLiteral("Fertige Datei konnte nicht verschoben werden: %1").arg(message));
    return;
  }
  drop_progress(item.id);
  if (take_removal(item.id)) {
    queue_->remove(item.id);
    log(QStringLiteral("Download war bereits fertig und wurde aus der Warteschlange entfernt: %1").arg(item.value));
    push_all();
    return;
  }
  const QString title = result.title.isEmpty() ? title_or_source(item) : result.title;
  queue_->set_result(item.id, title, destination);
  queue_->mark(item.id, queue_status::COMPLETED);
  log(QStringLiteral("Fertig: %1").arg(title));
  notify(QStringLiteral("completed"), QStringLiteral("Download fertig"), title);
  push_item(item.id);
}

void LocalDownloadController::handle_progress(qint64 id, const ProgressUpdate& update) {
  bool push = false;
  {
    std::lock_guard guard(progress_lock_);
    Progress& p = progress_[id];
    double fraction = p.fraction;
    bool indeterminate = false;
    if (update.downloaded_bytes && update.total_bytes && *update.total_bytes > 0) {
      fraction = static_cast<double>(*update.downloaded_bytes) / static_cast<double>(*update.total_bytes);
    } else if (update.fragment_index && update.fragment_count && *update.fragment_count > 0) {
      fraction = static_cast<double>(*update.fragment_index) / static_cast<double>(*update.fragment_count);
    } else if (update.status == QStringLiteral("finished")) {
      fraction = 1.0;
    } else {
      indeterminate = update.status.isEmpty() || update.status == QStringLiteral("downloading");
    }
    p.fraction = std::clamp(fraction, 0.0, 1.0);
    p.downloaded_bytes = update.downloaded_bytes;
    p.total_bytes = update.total_bytes && *update.total_bytes > 0 ? update.total_bytes : std::nullopt;
    p.eta_seconds = update.eta_seconds;
    p.speed_bytes_per_second = update.speed_bytes_per_second;
    p.indeterminate = indeterminate;
    if (window_.load()) {
      const double now = clock_->monotonic();
      const bool finished = update.status == QStringLiteral("finished");
      if (finished || p.last_push < 0 || now - p.last_push >= PROGRESS_PUSH_INTERVAL_SECONDS) {
        p.last_push = now;
        push = true;
      }
    }
  }
  if (push) push_item(id);
}

void LocalDownloadController::drop_progress(qint64 id) {
  std::lock_guard guard(progress_lock_);
  progress_.erase(id);
}

bool LocalDownloadController::take_removal(qint64 id) {
  std::lock_guard guard(worker_lock_);
  return remove_after_cancel_.erase(id) > 0;
}

void LocalDownloadController::retry_decision(const QueueItem& item, const QString& message) {
  // 1. The user asked to remove the job while it ran.
  if (take_removal(item.id)) {
    drop_progress(item.id);
    queue_->remove(item.id);
    log(QStringLiteral("Fehlgeschlagen und aus der Warteschlange entfernt: %1 (%2)").arg(item.value, message));
    push_all();
    return;
  }
  // YouTube access checks, missing cookie stores and pacing.
  if (options_.youtube_safety && options_.youtube_safety->handle_failure(item, message)) {
    drop_progress(item.id);
    push_item(item.id);
    return;
  }
  const QueueItem current = queue_->get(item.id);
  const ErrorCategory category = classify_error(message);
  switch (category) {
    case ErrorCategory::format_unavailable:
    case ErrorCategory::restricted:
    case ErrorCategory::unavailable:
    case ErrorCategory::ffmpeg_missing:
    case ErrorCategory::output:
    case ErrorCategory::engine:
      queue_->mark(item.id, queue_status::NEEDS_ATTENTION, message);
      archive(current, message, current.attempt_count);
      notify(QStringLiteral("errors"), QStringLiteral("Download benötigt Aufmerksamkeit"), title_or_source(current));
      log(QStringLiteral("Manuell prüfen: %1 – %2").arg(item.value, message));
      break;
    default:
      if (current.attempt_count >= MAX_ATTEMPTS) {
        queue_->mark(item.id, queue_status::FAILED, message);
        archive(current, message, current.attempt_count);
        notify(QStringLiteral("errors"), QStringLiteral("Download fehlgeschlagen"), title_or_source(current));
        log(QStringLiteral("Endgültig fehlgeschlagen nach %1 Versuchen: %2")
                .arg(current.attempt_count)
                .arg(item.value));
      } else {
        const int index = std::clamp(current.attempt_count - 1, 0, 3);
        const double delay = RETRY_DELAYS_SECONDS[index];
        if (category == ErrorCategory::rate_limit || message.contains(QStringLiteral("429"))) {
          std::lock_guard guard(pacing_lock_);
          global_pause_until_ =
              std::max(global_pause_until_, clock_->now() + std::max(delay, RATE_LIMIT_PAUSE_SECONDS));
        }
        queue_->retry(item.id, delay, message);
        log(QStringLiteral("Wird in %1 erneut versucht: %2 (%3)").arg(duration_text(delay), item.value, message));
      }
  }
  drop_progress(item.id);
  push_item(item.id);
}

void LocalDownloadController::archive(const QueueItem& item, const QString& message, int attempts) {
  try {
    const QString base =
        item.output_directory.isEmpty() ? settings_->snapshot().download_directory : item.output_directory;
    const QString path = archive_failed_job(staging_paths(base), item.id, item.value, message, attempts,
                                            source_marker_from_item(item.value, item.media_id));
    log(QStringLiteral("Quarantäne gespeichert: %1").arg(path));
  } catch (const std::exception& error) {
    QString reason = QString::fromUtf8(error.what());
    if (auto e = dynamic_cast<const FileError*>(&error)) reason = e->message();
    log(QStringLiteral("Quarantäne konnte nicht angelegt werden: %1").arg(reason));
  }
}

std::optional<QString> LocalDownloadController::existing_final_file(const QueueItem& item) {
  const std::optional<QString> marker = source_marker_from_item(item.value, item.media_id);
  if (!marker || marker->isEmpty()) return std::nullopt;
  const QString base =
      item.output_directory.isEmpty() ? settings_->snapshot().download_directory : item.output_directory;
  const QString needle = QStringLiteral("[") + case_fold(*marker) + QStringLiteral("]");
  QDir folder(download_layout(base, false).queue_directory);
  std::optional<QString> newest;
  QDateTime newest_time;
  for (const QFileInfo& info : folder.entryInfoList(QDir::Files)) {
    if (!case_fold(info.fileName()).contains(needle)) continue;
    if (!newest || info.lastModified() > newest_time) {
      newest = info.absoluteFilePath();
      newest_time = info.lastModified();
    }
  }
  return newest;
}

int LocalDownloadController::reconcile_collisions() {
  int count = 0;
  const QStringList statuses{queue_status::FAILED, queue_status::NEEDS_ATTENTION, queue_status::RETRY_WAIT,
                             queue_status::PAUSED};
  for (const QueueItem& item : queue_->list_items(statuses)) {
    if (!item.last_error || !item.last_error->contains(COLLISION_TEXT)) continue;
    const std::optional<QString> existing = existing_final_file(item);
    if (!existing) continue;
    const QString title = item.title && !item.title->isEmpty() ? *item.title : QFileInfo(*existing).completeBaseName();
    queue_->set_result(item.id, title, *existing);
    queue_->mark(item.id, queue_status::COMPLETED);
    const QString base =
        item.output_directory.isEmpty() ? settings_->snapshot().download_directory : item.output_directory;
    if (const std::optional<QString> marker = source_marker_from_item(item.value, item.media_id)) {
      try {
        discard_job_artifacts(staging_paths(base), *marker);
      } catch (const std::exception&) {
      }
    }
    drop_progress(item.id);
    ++count;
  }
  return count;
}

QString LocalDownloadController::effective_gpu_acceleration() {
  const QString setting = settings_->snapshot().gpu_acceleration;
  if (setting != QStringLiteral("nvidia")) return setting;
  ProcessRunner& runner = options_.runner ? *options_.runner : SystemProcessRunner::instance();
  try {
    ProcessSpec spec;
    spec.program = QStringLiteral("nvidia-smi");
    spec.arguments = {QStringLiteral("--query-gpu=name"), QStringLiteral("--format=csv,noheader")};
    const ProcessOutcome outcome = run_to_completion(runner, spec, milliseconds(3000));
    if (outcome.exit_code == 0 && !outcome.lines.join(QString()).trimmed().isEmpty()) return setting;
  } catch (const ProcessStartError&) {
  }
  log(QStringLiteral("NVIDIA-Beschleunigung nicht verfügbar; CPU wird verwendet."));
  return QStringLiteral("cpu");
}

// ---------------------------------------------------------------------------
// Shutdown

void LocalDownloadController::close() {
  if (close_began_.exchange(true)) return;
  closed_ = true;
  stop_requested_.set();
  {
    std::lock_guard guard(worker_lock_);
    for (auto& [id, flag] : active_cancel_events_) flag->set();
  }
  bool outlived = false;
  if (worker_.joinable()) {
    if (wait_until_idle(15.0)) {
      worker_.join();
    } else {
      outlived = true;
    }
  }
  if (pause_worker_.joinable()) pause_worker_.join();
  // A scheduler that outlived its wait still uses the stores: they stay open
  // until it ends (the destructor waits for it), never closed under it.
  if (outlived) {
    // Nor may it report to a window that is about to be destroyed.
    window_ = nullptr;
    stores_in_use_after_close_ = true;
    return;
  }
  import_sessions_->close();
  queue_->close();
}

}  // namespace velmora
