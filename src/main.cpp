// Start-up of the desktop application. The order matters: nothing below the
// data directory (settings, databases, download folders) is touched before
// this process is known to be the only running instance.
#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QMainWindow>
#include <QtGlobal>

#include "app/activity_log.h"
#include "app/paths.h"
#include "app/settings.h"
#include "app/shell_integration.h"
#include "app/single_instance.h"
#include "base/errors.h"
#include "engine/staging.h"

namespace velmora {
namespace {

// Brings the window forward when another launch asks for it.
void activate_window(QWidget& window) {
  if (window.isMinimized()) window.showNormal();
  window.show();
  window.raise();
  window.activateWindow();
}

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

  QApplication* existing = qobject_cast<QApplication*>(QCoreApplication::instance());
  std::unique_ptr<QApplication> owned;
  if (!existing) owned = std::make_unique<QApplication>(argc, argv);
  QApplication& app = existing ? *existing : *owned;
  QApplication::setApplicationName(QStringLiteral("Ferrowin"));
  QApplication::setOrganizationName(QStringLiteral("Velmora"));
  QApplication::setQuitOnLastWindowClosed(true);
  const QString icon = icon_path();
  if (QFileInfo::exists(icon)) QApplication::setWindowIcon(QIcon(icon));

  auto* coordinator = new SingleInstanceCoordinator(std::nullopt, &app);
  if (!coordinator->acquire_or_activate()) return 0;

  const RuntimePaths paths = get_runtime_paths();
  const Settings startup_settings = SettingsStore(paths.settings()).load();
  migrate_download_folder(paths, startup_settings.download_directory);

  // The controller (which owns the live settings, the stores and the activity
  // log) and the real main window are wired in here once they exist; until
  // then an empty window stands in so the shell can be started and activated.
  QMainWindow window;
  window.setWindowTitle(QStringLiteral("Ferrowin"));

  QObject::connect(&app, &QCoreApplication::aboutToQuit, coordinator, &SingleInstanceCoordinator::close);
  QObject::connect(coordinator, &SingleInstanceCoordinator::activation_requested, &window, [&window] {
    // Also on standard error, so a launcher or a test can see the hand-over.
    qInfo("velmora: activation requested");
    activate_window(window);
  });

  window.show();
  // Launch checks (plan_launch_checks from the controller's settings) are
  // scheduled on the window here once it offers them.
  return app.exec();
}

}  // namespace velmora
