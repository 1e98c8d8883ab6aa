/*
 * Connects the program to the desktop: its taskbar identity, its icon file and its launch at
 * sign-in. Paths start from the running executable unless the caller supplies one, and changes to
 * the system go through the Platform object. When the sign-in entry cannot be changed, the
 * PlatformError is turned into an AutoStartError.
 */
#include "app/shell_integration.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace velmora {
namespace {

QString running_executable() {
  if (QCoreApplication::instance()) return QCoreApplication::applicationFilePath();
#ifndef _WIN32
  // Before the application object exists the kernel still knows who we are.
  const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
  if (!self.isEmpty()) return self;
#endif
  return QString();
}

}  // namespace

void set_windows_taskbar_identity(Platform& platform) {
  if (platform.is_windows()) platform.set_taskbar_identity(APP_USER_MODEL_ID);
}

QString icon_path(const QString& executable_dir) {
  QString base = executable_dir;
  if (base.isEmpty()) base = QFileInfo(running_executable()).absolutePath();
  const QDir dir(base);
  QStringList candidates = {dir.filePath(ICON_FOLDER + QLatin1Char('/') + ICON_FILE_NAME)};
#ifndef _WIN32
  // Installed like other Linux programs: bin/velmora with share/velmora/assets beside bin.
  candidates << QDir::cleanPath(
      dir.filePath(QStringLiteral("../share/") + ICON_FOLDER + QLatin1Char('/') + ICON_FILE_NAME));
#endif
  // The first existing file wins, so an icon below the program's own folder hides the shared one.
  // For the folder /opt/v/bin the second candidate is
  // /opt/v/share/velmora/assets/velmora_downloader.png.
  for (const QString& candidate : candidates)
    if (QFileInfo(candidate).isFile()) return candidate;
  return candidates.front();
}

namespace autostart {

bool is_supported(const Platform& platform) {
  (void)platform;
  // The Run key on Windows, an XDG autostart entry elsewhere.
  return true;
}

QString launch_command(const QString& executable) {
  QString path = executable.isEmpty() ? QDir::toNativeSeparators(running_executable()) : executable;
  // Quotes go before the path is wrapped, so a path that arrives already quoted does not end up
  // with two pairs.
  path.remove(QLatin1Char('"'));
  return QLatin1Char('"') + path + QLatin1Char('"');
}

void set_enabled(bool enabled, const std::optional<QString>& command, Platform& platform) {
  try {
    if (!platform.is_windows()) {
      // Here the platform gets a bare path, so the quotes of a command built by launch_command()
      // are taken off again.
      QString executable = command ? *command : running_executable();
      executable.remove(QLatin1Char('"'));
      platform.set_sign_in_launch(enabled, executable, icon_path());
    } else if (enabled) {
      platform.write_user_registry_text(RUN_KEY, AUTOSTART_VALUE_NAME, command.value_or(launch_command()));
    } else {
      platform.delete_user_registry_value(RUN_KEY, AUTOSTART_VALUE_NAME);
    }
  } catch (const PlatformError& error) {
    throw AutoStartError(QStringLiteral("Windows-Autostart konnte nicht geändert werden: %1").arg(error.message()));
  }
}

}  // namespace autostart

}  // namespace velmora
