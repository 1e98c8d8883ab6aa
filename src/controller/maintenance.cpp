#include "controller/maintenance.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <exception>

#include "app/activity_log.h"
#include "app/settings.h"
#include "app/shell_integration.h"
#include "base/clock.h"
#include "base/errors.h"
#include "base/event_flag.h"
#include "controller/live_bridge.h"
#include "controller/queue_rows.h"
#include "controller/reporter.h"
#include "engine/engine.h"
#include "planning/queue.h"

namespace velmora {
namespace {

const QString TITLE_UNAVAILABLE = QStringLiteral("Titel noch nicht verfügbar");

// How often a waiting lease looks at its cancel flag.
constexpr auto CANCEL_POLL = std::chrono::milliseconds(100);

// The live record with every map entry that names a settings field copied
// over it, then repaired like a loaded file. Nothing when a value cannot be
// converted: a save must never turn a typo into the defaults.
std::optional<Settings> merged_settings(const Settings& current, const QVariantMap& values) {
  QJsonObject fields = QJsonDocument::fromJson(settings_to_json(current)).object();
  for (auto it = values.cbegin(); it != values.cend(); ++it) {
    if (!fields.contains(it.key())) continue;
    fields.insert(it.key(), QJsonValue::fromVariant(it.value()));
  }
  return settings_from_json(QJsonDocument(fields).toJson(QJsonDocument::Compact));
}

}  // namespace

// ---------------------------------------------------------------------------
// EngineUseGate

EngineUseGate::Lease& EngineUseGate::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

void EngineUseGate::Lease::release() {
  if (EngineUseGate* gate = std::exchange(gate_, nullptr)) gate->leave();
}

std::optional<EngineUseGate::Lease> EngineUseGate::enter(const EventFlag* cancel) {
  std::unique_lock guard(mutex_);
  while (closed_) {
    if (cancel && cancel->is_set()) return std::nullopt;
    changed_.wait_for(guard, CANCEL_POLL);
  }
  ++users_;
  return Lease(this);
}

void EngineUseGate::leave() {
  std::lock_guard guard(mutex_);
  --users_;
  changed_.notify_all();
}

void EngineUseGate::exclusive(const std::function<void(int users)>& waiting, const std::function<void()>& swap) {
  std::lock_guard order(swap_order_);
  {
    std::unique_lock guard(mutex_);
    closed_ = true;
    if (users_ > 0 && waiting) {
      const int users = users_;
      guard.unlock();
      waiting(users);
      guard.lock();
    }
    changed_.wait(guard, [this] { return users_ == 0; });
  }
  // The gate stays closed while the swap runs; it opens again whatever happens.
  struct Reopen {
    EngineUseGate& gate;
    ~Reopen() {
      std::lock_guard guard(gate.mutex_);
      gate.closed_ = false;
      gate.changed_.notify_all();
    }
  } reopen{*this};
  swap();
}

int EngineUseGate::users() const {
  std::lock_guard guard(mutex_);
  return users_;
}

bool EngineUseGate::swap_pending() const {
  std::lock_guard guard(mutex_);
  return closed_;
}

DownloadResult GatedJobEngine::download(const DownloadRequest& request, const ProgressObserver& progress,
                                        const EventFlag* cancel) {
  std::optional<EngineUseGate::Lease> lease = gate_.enter(cancel);
  // Cancelled while the engine was being replaced: nothing was started.
  if (!lease) throw DownloadCancelled();
  return inner_->download(request, progress, cancel);
}

// ---------------------------------------------------------------------------
// MaintenanceActions

MaintenanceActions::MaintenanceActions(Parts parts) : p_(std::move(parts)) {
  if (!p_.set_sign_in_launch) {
    p_.set_sign_in_launch = [](bool enabled) { autostart::set_enabled(enabled); };
  }
  if (!p_.latest_application_release) {
    p_.latest_application_release = [] { return latest_application_release(); };
  }
}

Settings MaintenanceActions::save_settings(const QVariantMap& values) {
  const Settings before = p_.settings.snapshot();
  std::optional<Settings> requested = merged_settings(before, values);
  if (!requested) throw InvalidArgument(QStringLiteral("settings values cannot be converted"));

  // The sign-in entry first: when it cannot be changed the previous choice
  // is what gets saved, and the user reads why.
  bool sign_in = requested->start_with_windows;
  if (sign_in != before.start_with_windows) {
    try {
      p_.set_sign_in_launch(sign_in);
    } catch (const std::exception& error) {
      p_.reporter.status(error_message(error));
      sign_in = before.start_with_windows;
    }
  }

  // Merged again under the settings lock, so a field that another thread
  // changed meanwhile (a check time, a remembered folder) and the dialog did
  // not touch keeps its new value.
  p_.settings.update_and_save([&](Settings& live) {
    if (std::optional<Settings> merged = merged_settings(live, values)) live = *merged;
    live.start_with_windows = sign_in;
  });
  const Settings saved = p_.settings.reload();

  // The running parts: the scheduler reads the download limits at its next
  // pass, the jobs read their options at their start; live recording takes
  // its values on its own thread.
  if (p_.live) {
    if (LiveBridge* live = p_.live()) live->apply_settings();
  }
  const int released =
      p_.apply_youtube_policy ? p_.apply_youtube_policy(before.youtube_access_mode, before.youtube_safe_profile) : 0;
  if (WindowSink* window = p_.reporter.window()) window->apply_preferences(saved);
  p_.reporter.log(QStringLiteral("Einstellungen gespeichert."));
  if (released > 0) {
    p_.reporter.log(QStringLiteral("%1 YouTube-Download(s) wurden in den %2 übernommen.")
                        .arg(released)
                        .arg(saved.youtube_access_mode == QLatin1String("stable")
                                 ? QStringLiteral("stabilen automatischen Modus")
                                 : QStringLiteral("normalen Modus für einen aktuellen Neuversuch")));
    if (p_.start_queue) p_.start_queue();
  }
  return saved;
}

EngineUpdateStatus MaintenanceActions::engine_update_status() {
  const QString installed = p_.installed_engine_version ? p_.installed_engine_version().value_or(QString()) : QString();
  const EngineRelease release = EngineUpdater(p_.engine_source, p_.runner).latest_release();
  const double now = p_.clock.now();
  p_.settings.update_and_save([&](Settings& s) { s.last_engine_check_epoch = now; });
  return EngineUpdateStatus{installed, release.version};
}

QString MaintenanceActions::install_engine_update(const HttpProgress& progress, const EventFlag* cancel) {
  const EngineUpdater updater(p_.engine_source, p_.runner);
  p_.paths.ensure_exists();
  // Downloading and checking touch nothing the running processes use.
  const VerifiedEngineDownload download = updater.download_verified(progress, cancel);
  EngineRelease installed;
  p_.gate.exclusive(
      [&](int users) {
        p_.reporter.status(QStringLiteral("Engine-Update auf %1 ist geprüft und wird installiert, sobald %2 laufende "
                                          "Engine-Prozess(e) beendet sind …")
                               .arg(download.release.version)
                               .arg(users));
      },
      [&] { installed = updater.install_verified(p_.paths.engine_dir(), download); });
  p_.reporter.log(QStringLiteral("Engine erfolgreich auf %1 aktualisiert.").arg(installed.version));
  // Live recording waits for an installed engine.
  if (p_.live) {
    if (LiveBridge* live = p_.live()) live->ensure_running();
  }
  return installed.version;
}

std::optional<ApplicationReleaseInfo> MaintenanceActions::application_update_release(bool force) {
  const Settings settings = p_.settings.snapshot();
  if (!force && settings.application_update_mode == QLatin1String("off")) return std::nullopt;
  const double interval = std::max(1, settings.application_update_check_interval_hours) * 3600.0;
  if (!force && p_.clock.now() - settings.last_application_check_epoch < interval) return std::nullopt;

  std::optional<ApplicationRelease> release;
  std::exception_ptr failure;
  try {
    release = p_.latest_application_release();
  } catch (...) {
    failure = std::current_exception();
  }
  // A failing channel is asked at most once per interval at start-up.
  const double now = p_.clock.now();
  p_.settings.update_and_save([&](Settings& s) { s.last_application_check_epoch = now; });
  if (failure) std::rethrow_exception(failure);

  if (!is_newer(release->version)) return std::nullopt;
  if (!force && release->version == settings.skipped_application_version) return std::nullopt;
  std::lock_guard guard(application_lock_);
  found_release_ = release;
  return ApplicationReleaseInfo{release->version, release->notes, release->release_url};
}

DownloadedApplicationUpdateInfo MaintenanceActions::download_application_release(const ApplicationReleaseInfo& info,
                                                                                 const UpdateProgress& progress) {
  std::optional<ApplicationRelease> release;
  {
    std::lock_guard guard(application_lock_);
    release = found_release_;
  }
  if (!release || release->version != info.version) {
    throw ApplicationUpdateError(QStringLiteral("Das verifizierte Updatepaket wurde nicht gefunden."));
  }
  const QString folder = QDir(p_.paths.application_updates()).filePath(release->version);
  DownloadedApplicationUpdate downloaded =
      download_application_update(*release, folder, detected_package_kind(), progress);
  std::lock_guard guard(application_lock_);
  downloaded_ = downloaded;
  return DownloadedApplicationUpdateInfo{info, downloaded.path};
}

void MaintenanceActions::skip_application_release(const QString& version) {
  const QString skipped = version.trimmed();
  p_.settings.update_and_save([&](Settings& s) { s.skipped_application_version = skipped; });
}

void MaintenanceActions::apply_application_release(const DownloadedApplicationUpdateInfo& update) {
  std::optional<DownloadedApplicationUpdate> downloaded;
  {
    std::lock_guard guard(application_lock_);
    downloaded = downloaded_;
  }
  // Only the package this run downloaded and verified is handed over.
  if (!downloaded || downloaded->path != update.package_path) {
    throw ApplicationUpdateError(QStringLiteral("Das verifizierte Updatepaket wurde nicht gefunden."));
  }
  launch_application_update(*downloaded);
}

std::vector<ProblemLogRow> MaintenanceActions::problem_log_rows() {
  std::vector<ProblemLogRow> rows;
  for (const QueueItem& item : p_.queue.list_items()) {
    if (!item.last_error || item.last_error->isEmpty()) continue;
    const QString title = item.title ? item.title->trimmed() : QString();
    rows.push_back(ProblemLogRow{item.id, title.isEmpty() ? TITLE_UNAVAILABLE : title, item.value, item.status,
                                 *item.last_error, item.attempt_count, item.updated_at});
  }
  return rows;
}

std::vector<DiagnosticLogRow> MaintenanceActions::diagnostic_log_rows() {
  std::lock_guard guard(diagnostics_lock_);
  // Taken before reading: a line appended during the read makes the next
  // call read again rather than be missed.
  const quint64 stamp = p_.activity_log.change_count();
  if (diagnostics_stamp_ == stamp) return diagnostics_;
  std::vector<DiagnosticLogRow> rows;
  for (ActivityLogEntry& entry : p_.activity_log.read_entries()) {
    rows.push_back(DiagnosticLogRow{std::move(entry.timestamp), std::move(entry.message)});
  }
  diagnostics_ = rows;
  diagnostics_stamp_ = stamp;
  return rows;
}

void MaintenanceActions::persist_status_log(const QString& text) {
  const QString line = text.trimmed();
  if (line.isEmpty()) return;
  try {
    p_.activity_log.append(line);
  } catch (const std::exception&) {
    // A status that cannot be logged is still shown.
  }
}

}  // namespace velmora
