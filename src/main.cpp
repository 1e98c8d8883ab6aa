// Start-up of the desktop application. The order matters: nothing below the
// data directory (settings, databases, download folders) is touched before
// this process is known to be the only running instance.
#include <QApplication>
#include <QFileInfo>
#include <QtGlobal>
#include <memory>

#include "app/activity_log.h"
#include "app/paths.h"
#include "app/settings.h"
#include "app/shell_integration.h"
#include "app/single_instance.h"
#include "app/startup.h"
#include "base/errors.h"
#include "controller/controller.h"
#include "engine/executables.h"
#include "engine/staging.h"
#include "ui/main_window.h"

namespace velmora {
namespace {

// Merges older download folder layouts below the configured folder. An
// unreachable folder (unplugged drive, offline share) must not keep the
// application from starting, or the user could never pick another folder.
void migrate_download_folder(const RuntimePaths& paths, const QString& download_directory) {
  try {
    migrate_legacy_download_layout(download_directory);
  } catch (const std::exception& error) {
    const QString text =
        QStringLiteral("Download-Ordner konnte nicht vorbereitet werden: %1").arg(QString::fromUtf8(error.what()));
    qWarning("%s", qUtf8Printable(text));
    try {
      DailyActivityLog(paths.logs()).append(text);
    } catch (const std::exception&) {
      // The log lives on the same machine as the data directory; if even that
      // fails there is nowhere left to report to, and start-up goes on.
    }
  }
}

}  // namespace

int run_main(int argc, char** argv) {
  set_windows_taskbar_identity();

  // The factory sets style, font and window icon; a new application is ours to delete.
  const bool had_application = QCoreApplication::instance() != nullptr;
  QApplication* app = create_application(argc, argv);
  std::unique_ptr<QApplication> owned(had_application ? nullptr : app);
  QApplication::setApplicationName(QStringLiteral("Ferrowin"));
  QApplication::setOrganizationName(QStringLiteral("Velmora"));
  QApplication::setQuitOnLastWindowClosed(true);

  auto* coordinator = new SingleInstanceCoordinator(std::nullopt, app);
  if (!coordinator->acquire_or_activate()) return 0;

  const RuntimePaths paths = get_runtime_paths();
  const Settings startup_settings = SettingsStore(paths.settings()).load();
  migrate_download_folder(paths, startup_settings.download_directory);

  // From here on the controller owns the live settings, the stores and the log.
  LocalDownloadController controller(paths);
  DownloadMainWindow window(&controller);
  controller.attach_window(&window);

  // The controller shuts down (workers, recordings, databases) before the
  // single-instance name is released.
  QObject::connect(app, &QCoreApplication::aboutToQuit, app, [&controller] { controller.close(); });
  QObject::connect(app, &QCoreApplication::aboutToQuit, coordinator, &SingleInstanceCoordinator::close);
  QObject::connect(coordinator, &SingleInstanceCoordinator::activation_requested, &window, [&window] {
    // Also on standard error, so a launcher or a test can see the hand-over.
    qInfo("velmora: activation requested");
    window.activate_from_outside();
  });

  window.show();

  const Settings settings = controller.settings();
  // A distribution's engine on the search path counts as installed.
  const bool engine_present = QFileInfo(resolve_engine_executable(paths.engine_dir())).isFile();
  const LaunchChecks checks = plan_launch_checks(settings, engine_present);
  if (checks.engine) window.schedule_engine_update_check();
  if (checks.application) window.schedule_application_update_check();

  return app->exec();
}

}  // namespace velmora
