#pragma once

#include <QString>
#include <optional>
#include <stdexcept>

#include "app/platform.h"
#include "base/errors.h"

namespace velmora {

// Name of the sign-in launch value in the current user's Run key.
inline const QString AUTOSTART_VALUE_NAME = SIGN_IN_ENTRY_NAME;

// The file name of the application icon and its folder below the data root.
inline const QString ICON_FILE_NAME = QStringLiteral("velmora_downloader.png");
inline const QString ICON_FOLDER = QStringLiteral("velmora/assets");

// The sign-in launch entry could not be changed; the message is for the user.
class AutoStartError : public Error {
 public:
  using Error::Error;
};

// Gives the process the taskbar identity "VelmoraWorks.Ferrowin" on Windows;
// nothing elsewhere. Never fails. Call before any window exists.
void set_windows_taskbar_identity(Platform& platform = Platform::current());

// The application icon: "velmora/assets/velmora_downloader.png" below the data
// root, which is the executable's folder; outside Windows "<exe dir>/../share"
// is tried too. `executable_dir` defaults to the running program's folder.
// When no candidate exists the first one is given.
QString icon_path(const QString& executable_dir = QString());

// The per-user sign-in launch entry: on Windows the HKCU Run key's value
// "Velmora Downloader", elsewhere an XDG autostart desktop entry.
namespace autostart {

// Whether this system has a sign-in launch entry (Windows and XDG desktops).
bool is_supported(const Platform& platform = Platform::current());

// The running executable's full path in double quotes, with any double quote
// inside the path removed. `executable` defaults to the running program.
QString launch_command(const QString& executable = QString());

// Creates (enabled) or removes the entry; `command` defaults to launch_command().
// Throws AutoStartError when the entry cannot be changed.
void set_enabled(bool enabled, const std::optional<QString>& command = std::nullopt,
                 Platform& platform = Platform::current());

}  // namespace autostart

}  // namespace velmora
