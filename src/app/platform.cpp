#include "app/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace velmora {
namespace {

// One argument of the Exec key: quoted, with the characters the desktop-entry
// format reserves inside quotes escaped, then escaped once more as a
// string value (backslashes doubled), and "%" doubled so it is no field code.
QString exec_argument(const QString& path) {
  QString quoted;
  for (const QChar c : path) {
    if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
    quoted += c;
  }
  QString value = QLatin1Char('"') + quoted + QLatin1Char('"');
  value.replace(QLatin1String("\\"), QLatin1String("\\\\"));
  value.replace(QLatin1String("%"), QLatin1String("%%"));
  return value;
}

// A plain string value: backslashes doubled (line breaks are refused before).
QString string_value(const QString& text) {
  QString value = text;
  value.replace(QLatin1String("\\"), QLatin1String("\\\\"));
  return value;
}

}  // namespace

QString xdg_autostart_directory() {
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  // The XDG base-directory rules ignore a relative XDG_CONFIG_HOME.
  if (config.isEmpty() || QDir::isRelativePath(config)) config = QDir::home().filePath(QStringLiteral(".config"));
  return QDir(config).filePath(QStringLiteral("autostart"));
}

QString xdg_autostart_entry(const QString& executable, const QString& icon) {
  for (const QString& text : {executable, icon}) {
    if (text.contains(u'\n') || text.contains(u'\r') || text.contains(QChar(0))) {
      throw PlatformError(QStringLiteral("path contains a line break: %1").arg(text.simplified()));
    }
  }
  QString entry = QStringLiteral(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Ferrowin\n"
      "Comment=Velmora Downloader\n");
  entry += QStringLiteral("Exec=") + exec_argument(executable) + QLatin1Char('\n');
  if (!icon.isEmpty() && QFileInfo(icon).isAbsolute()) entry += QStringLiteral("Icon=") + string_value(icon) + u'\n';
  entry += QStringLiteral(
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n");
  return entry;
}

void Platform::set_sign_in_launch(bool enabled, const QString& executable, const QString& icon) {
  const QString folder = xdg_autostart_directory();
  const QString path = QDir(folder).filePath(XDG_AUTOSTART_FILE_NAME);
  if (!enabled) {
    if (QFileInfo::exists(path) && !QFile::remove(path)) {
      throw PlatformError(QStringLiteral("%1 cannot be removed").arg(path));
    }
    return;
  }
  if (!QDir().mkpath(folder)) throw PlatformError(QStringLiteral("%1 cannot be created").arg(folder));
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) throw PlatformError(QStringLiteral("%1: %2").arg(path, file.errorString()));
  file.write(xdg_autostart_entry(executable, icon).toUtf8());
  if (!file.commit()) throw PlatformError(QStringLiteral("%1: %2").arg(path, file.errorString()));
}

}  // namespace velmora

#ifndef _WIN32

#include "app/logind_power.h"

namespace velmora {
namespace {

// Outside Windows there is no registry or taskbar identity: reads answer
// "absent" and writes are refused. The sign-in launch entry is the base
// class's XDG autostart entry. Keeping awake and delaying shutdown are logind
// inhibitor locks; the window handle plays no part there beyond the rule that
// a block needs a window.
class PortablePlatform final : public Platform {
 public:
  bool is_windows() const override { return false; }
  void set_taskbar_identity(const QString&) override {}
  std::optional<QString> read_user_registry_text(const QString&, const QString&) const override { return std::nullopt; }
  void write_user_registry_text(const QString&, const QString&, const QString&) override {
    throw PlatformError(QStringLiteral("the registry exists only on Windows"));
  }
  void delete_user_registry_value(const QString&, const QString&) override {}
  bool set_execution_state(std::uint32_t flags) override {
    return logind_.keep_awake((flags & ES_SYSTEM_REQUIRED) != 0, QStringLiteral("Live-Aufnahme läuft"));
  }
  bool shutdown_block(std::uintptr_t window_handle, const QString& reason) override {
    return window_handle != 0 && logind_.delay_shutdown(true, reason);
  }
  bool shutdown_unblock(std::uintptr_t window_handle) override {
    return window_handle != 0 && logind_.holds_shutdown_lock() && logind_.delay_shutdown(false, QString());
  }

 private:
  LogindInhibitor logind_;
};

}  // namespace

Platform& Platform::current() {
  static PortablePlatform platform;
  return platform;
}

}  // namespace velmora

#endif
