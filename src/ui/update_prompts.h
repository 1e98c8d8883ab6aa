#pragma once

// The engine and application update prompts. Checks, downloads and the
// engine installation run on worker threads that never touch a widget; their
// results come back to the GUI thread as queued calls, where the prompts and
// boxes are shown.

#include <QObject>
#include <QString>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "controller/window_contract.h"

class QMessageBox;

namespace velmora {

class DesktopServices;

class UpdatePrompts : public QObject {
  Q_OBJECT
 public:
  struct Hooks {
    std::function<QString()> language;                // the language preference
    std::function<void(const QString&)> show_status;  // a raw status text
  };

  // `controller` may be null. `window` and `services` outlive this object.
  UpdatePrompts(QWidget* window, ControllerApi* controller, DesktopServices& services, Hooks hooks);
  // Waits for the workers (each ends within its network time-out).
  ~UpdatePrompts() override;

  void prompt_engine_update();
  void prompt_application_update(bool show_dialog);
  // Downloads and verifies a release found by a check; ignored while busy.
  void download_application_release(const ApplicationReleaseInfo& release);

  bool application_busy() const { return application_busy_; }
  bool engine_busy() const { return engine_busy_; }

 Q_SIGNALS:
  // A dialog or box of these prompts is about to run (tests answer it).
  void prompt_shown(QWidget* dialog);
  // The engine check or installation has come back and was handled.
  void engine_update_finished();
  void application_update_finished();

 private:
  void on_engine_status(const std::optional<EngineUpdateStatus>& status, const QString& error);
  void on_engine_installed(const QString& version, const QString& error);
  void on_application_checked(const std::optional<ApplicationReleaseInfo>& release, const QString& error,
                              bool show_dialog);
  void on_application_downloaded(const std::optional<DownloadedApplicationUpdateInfo>& update, const QString& error);
  void offer_release(const ApplicationReleaseInfo& release);
  int run_box(QMessageBox& box);
  // Runs `work` on a worker; `done` runs on the GUI thread afterwards.
  // Runs `work` on a worker thread; `done` gets its result, or nothing and the
  // error's text, back on the GUI thread.
  template <typename Result>
  void run_worker(std::function<Result()> work, std::function<void(std::optional<Result>, QString)> done);
  QString text(const QString& key, const QVariantMap& values = {}) const;
  QString updater_error(const QString& error) const;
  bool offers(ControllerOperation op) const;
  void status(const QString& raw) const;

  QWidget* window_;
  ControllerApi* controller_;
  DesktopServices& services_;
  Hooks hooks_;
  bool application_busy_ = false;
  bool engine_busy_ = false;
  std::mutex workers_lock_;
  std::vector<std::thread> workers_;
};

}  // namespace velmora
