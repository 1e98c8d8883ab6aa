// Start-up of the desktop application. The order matters: nothing below the
// data directory (settings, databases, download folders) is touched before
// this process is known to be the only running instance.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QtGlobal>
#include <functional>
#include <memory>

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#endif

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
#include "ui/desktop_integration.h"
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

// Settings load before anything else may log; a settings file that had to be
// set aside is reported here, once, in the activity log the window shows.
void log_settings_notice(const RuntimePaths& paths, const std::optional<QString>& notice) {
  if (!notice) return;
  qWarning("%s", qUtf8Printable(*notice));
  try {
    DailyActivityLog(paths.logs()).append(*notice);
  } catch (const std::exception&) {
    // As above: nowhere left to report to; start-up goes on.
  }
}

#ifndef _WIN32
int termination_pipe[2] = {-1, -1};

void on_termination_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(termination_pipe[0], &byte, 1);
}

// A session logout or `kill` ends the application like closing the window
// does: the safe exit pauses the jobs and closes the databases on a worker,
// then quits. The signal handler only writes to a socket; the exit itself
// starts on the GUI thread, for as long as `owner` lives.
void exit_on_termination_signals(QObject* owner, std::function<void()> exit) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, termination_pipe) != 0) return;
  auto* notifier = new QSocketNotifier(termination_pipe[1], QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, owner, [exit = std::move(exit)] {
    char byte = 0;
    [[maybe_unused]] const ssize_t read = ::read(termination_pipe[1], &byte, 1);
    exit();
  });
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
}
#endif

}  // namespace

int run_main(int argc, char** argv) {
  set_windows_taskbar_identity();

  // The factory sets style, font and window icon; a new application is ours to delete.
  const bool had_application = QCoreApplication::instance() != nullptr;
  QApplication* app = create_application(argc, argv);
  std::unique_ptr<QApplication> owned(had_application ? nullptr : app);
  QApplication::setApplicationName(QStringLiteral("Ferrowin"));
  QApplication::setOrganizationName(QStringLiteral("Velmora"));
  // Ties the window to the installed desktop entry (taskbar icon and grouping).
  QGuiApplication::setDesktopFileName(QStringLiteral("velmora"));
  QApplication::setQuitOnLastWindowClosed(true);

  auto* coordinator = new SingleInstanceCoordinator(std::nullopt, app);
  // The lock lives in the data directory, which a temp cleaner never touches.
  coordinator->guard_with_lock_file(QDir(default_data_directory()).filePath(QStringLiteral("instance.lock")));
  if (!coordinator->acquire_or_activate()) return 0;

  const RuntimePaths paths = get_runtime_paths();
  const SettingsLoadResult startup_settings = SettingsStore(paths.settings()).load_checked();
  log_settings_notice(paths, startup_settings.notice);
  migrate_download_folder(paths, startup_settings.settings.download_directory);

  int exit_code = 0;
  {
    // From here on the controller owns the live settings, the stores and the log.
    LocalDownloadController controller(paths);
    DownloadMainWindow window(&controller);
    controller.attach_window(&window);

    QObject::connect(app, &QCoreApplication::aboutToQuit, app, [&controller] { controller.close(); });
    QObject::connect(coordinator, &SingleInstanceCoordinator::activation_requested, &window, [&window] {
      // Also on standard error, so a launcher or a test can see the hand-over.
      qInfo("velmora: activation requested");
      window.activate_from_outside();
    });

    // Beside the settings, so the settings file keeps exactly its own keys.
    const QString placement = QFileInfo(paths.settings()).dir().filePath(QStringLiteral("window.json"));
#ifndef _WIN32
    // Before the window is announced: whoever saw it up may ask it to end.
    exit_on_termination_signals(&window, [&window] { window.desktop_integration()->exit_on_termination(); });
#endif
    window.show_at_saved_place(placement);
    // Also on standard error, so a launcher or a test can see the window is up.
    qInfo("velmora: window shown");

    const Settings settings = controller.settings();
    // A distribution's engine on the search path counts as installed.
    const bool engine_present = QFileInfo(resolve_engine_executable(paths.engine_dir())).isFile();
    const LaunchChecks checks = plan_launch_checks(settings, engine_present);
    if (checks.engine) window.schedule_engine_update_check();
    if (checks.application) window.schedule_application_update_check();

    exit_code = app->exec();
    window.save_place(placement);
  }
  // Only now is the controller destroyed: close() may leave a worker that
  // outlived its bounded waits still writing, and the destructor waits for
  // it. Releasing the single-instance name and lock any earlier (as on
  // about-to-quit) would let a relaunch open the same databases meanwhile.
  coordinator->close();
  return exit_code;
}

}  // namespace velmora
