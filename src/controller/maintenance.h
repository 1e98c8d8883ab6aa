#pragma once

// The controller's upkeep: saving the settings and handing them to every
// running part, the sign-in launch entry, the engine's check, update and
// replacement, and the rows of the log views. The engine is replaced only
// while no engine process runs: every process start goes through the
// EngineUseGate, which a replacement closes.

#include <QString>
#include <QVariantMap>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/paths.h"
#include "base/http_client.h"
#include "controller/download_job.h"
#include "controller/window_contract.h"
#include "engine/updater.h"
#include "updates/app_updater.h"

namespace velmora {

class Clock;
class ControllerReporter;
class DailyActivityLog;
class DownloadQueue;
class EventFlag;
class LiveBridge;
class ProcessRunner;
class SharedSettings;

// Counts the engine's users and lets one replacement run while there are
// none. A replacement that has to wait closes the gate at once, so the
// engine is swapped between two downloads instead of never on a busy queue.
class EngineUseGate {
 public:
  // Held while an engine process may start or run.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(EngineUseGate* gate) : gate_(gate) {}
    Lease(Lease&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { release(); }
    void release();

   private:
    EngineUseGate* gate_ = nullptr;
  };

  EngineUseGate() = default;
  EngineUseGate(const EngineUseGate&) = delete;
  EngineUseGate& operator=(const EngineUseGate&) = delete;

  // Waits while a replacement is pending or running; nothing when `cancel`
  // is set first.
  std::optional<Lease> enter(const EventFlag* cancel = nullptr);
  // Runs `swap` once no lease is held; leases asked for meanwhile wait until
  // it has returned. `waiting` is called once, before waiting, when users
  // are still there. One replacement at a time.
  void exclusive(const std::function<void(int users)>& waiting, const std::function<void()>& swap);
  int users() const;
  bool swap_pending() const;

 private:
  void leave();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::mutex swap_order_;
  int users_ = 0;
  bool closed_ = false;
};

// A job engine whose every download holds a lease of the gate.
class GatedJobEngine final : public JobEngine {
 public:
  GatedJobEngine(std::unique_ptr<JobEngine> inner, EngineUseGate& gate) : inner_(std::move(inner)), gate_(gate) {}
  DownloadResult download(const DownloadRequest& request, const ProgressObserver& progress,
                          const EventFlag* cancel) override;

 private:
  std::unique_ptr<JobEngine> inner_;
  EngineUseGate& gate_;
};

class MaintenanceActions {
 public:
  struct Parts {
    RuntimePaths paths;
    SharedSettings& settings;
    const ControllerReporter& reporter;
    DownloadQueue& queue;
    DailyActivityLog& activity_log;
    Clock& clock;
    EngineUseGate& gate;
    // The live bridge, when there is one.
    std::function<LiveBridge*()> live{};
    // The installed engine's version ("--version"), nothing when none runs.
    std::function<std::optional<QString>()> installed_engine_version{};
    EngineReleaseSource engine_source{};
    ProcessRunner* runner = nullptr;
    // Creates or removes the sign-in launch entry; throws with the user's
    // message. Default: the platform's entry for the running program.
    std::function<void(bool enabled)> set_sign_in_launch{};
    // The latest application release; default: the signed release channel.
    std::function<ApplicationRelease()> latest_application_release{};
    // Applies a changed YouTube access policy given the previous mode and
    // profile; gives how many held rows it released.
    std::function<int(const QString& mode, const QString& profile)> apply_youtube_policy{};
    // Starts the queue (after released rows).
    std::function<void()> start_queue{};
  };

  explicit MaintenanceActions(Parts parts);

  // Applies `values` (settings field names; other keys are ignored) to the
  // live record, saves and reloads it, and hands it to every running part.
  // Throws InvalidArgument when a value cannot be converted (nothing is
  // saved then) and FileError when the file cannot be written.
  Settings save_settings(const QVariantMap& values);

  EngineUpdateStatus engine_update_status();
  // Downloads and verifies at once; installs when no engine process runs
  // (saying so while it waits). Throws EngineUpdateError, HttpError, FileError.
  QString install_engine_update(const HttpProgress& progress = {}, const EventFlag* cancel = nullptr);

  // A newer application release, or nothing: switched off, checked within
  // the interval, not newer, or skipped (the last two unless forced). The
  // check time is stored whether the lookup succeeds or not.
  std::optional<ApplicationReleaseInfo> application_update_release(bool force);
  // The package of a release found by the last check, downloaded and verified.
  DownloadedApplicationUpdateInfo download_application_release(const ApplicationReleaseInfo& release,
                                                               const UpdateProgress& progress = {});
  void skip_application_release(const QString& version);
  // Starts the installer hand-off of a downloaded package.
  void apply_application_release(const DownloadedApplicationUpdateInfo& update);

  std::vector<ProblemLogRow> problem_log_rows();
  // The log view asks every second: the files are read again only when a
  // line was appended since the last read.
  std::vector<DiagnosticLogRow> diagnostic_log_rows();
  void persist_status_log(const QString& text);

 private:
  Parts p_;
  // Releases found and packages downloaded, by version, so the window only
  // handles the few fields it shows.
  std::mutex application_lock_;
  std::optional<ApplicationRelease> found_release_;
  std::optional<DownloadedApplicationUpdate> downloaded_;

  std::mutex diagnostics_lock_;
  std::optional<quint64> diagnostics_stamp_;
  std::vector<DiagnosticLogRow> diagnostics_;
};

}  // namespace velmora
