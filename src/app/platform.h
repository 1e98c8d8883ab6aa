#pragma once

// The one seam between the application and Windows-only services: the taskbar
// identity, the current user's Run key, the HTTPS handler association, and the
// power and shutdown-block requests. The Windows implementation is compiled on
// Windows only; elsewhere every call does nothing or answers "no".

#include <QString>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "base/errors.h"

namespace velmora {

// Explicit AppUserModelID under which the taskbar groups our windows.
inline const QString APP_USER_MODEL_ID = QStringLiteral("VelmoraWorks.Ferrowin");

// Registry key (below HKEY_CURRENT_USER) of the per-user sign-in launch entries.
inline const QString RUN_KEY = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Run");

// Name of the sign-in launch entry (the Run key's value on Windows).
inline const QString SIGN_IN_ENTRY_NAME = QStringLiteral("Velmora Downloader");

// File name of the XDG autostart entry below $XDG_CONFIG_HOME/autostart.
inline const QString XDG_AUTOSTART_FILE_NAME = QStringLiteral("velmora-downloader.desktop");

// The XDG autostart folder: $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
QString xdg_autostart_directory();

// The text of a desktop entry that starts `executable` at sign-in. Throws
// PlatformError for a path that a desktop entry cannot hold (line breaks).
QString xdg_autostart_entry(const QString& executable, const QString& icon);

// Registry key (below HKEY_CURRENT_USER) whose value "ProgId" names the HTTPS handler.
inline const QString HTTPS_USER_CHOICE_KEY =
    QStringLiteral("Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\https\\UserChoice");

// Published execution-state flags of the Windows API.
inline constexpr std::uint32_t ES_CONTINUOUS = 0x80000000u;
inline constexpr std::uint32_t ES_SYSTEM_REQUIRED = 0x00000001u;
inline constexpr std::uint32_t ES_DISPLAY_REQUIRED = 0x00000002u;

// A registry operation failed; the message carries the operating system's reason.
class PlatformError : public Error {
 public:
  using Error::Error;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // True only on Windows.
  virtual bool is_windows() const = 0;

  // Sets the process's explicit AppUserModelID; failures are ignored.
  virtual void set_taskbar_identity(const QString& app_user_model_id) = 0;

  // Reads a text value (REG_SZ or REG_EXPAND_SZ) below HKEY_CURRENT_USER.
  // Absent on other systems, for a missing key or value, and on any error.
  virtual std::optional<QString> read_user_registry_text(const QString& key, const QString& value_name) const = 0;

  // Writes a REG_SZ value below HKEY_CURRENT_USER (the key is opened for
  // setting values, not created). Throws PlatformError; on other systems too.
  virtual void write_user_registry_text(const QString& key, const QString& value_name, const QString& data) = 0;

  // Deletes a value below HKEY_CURRENT_USER; a value that does not exist counts
  // as deleted. Throws PlatformError on any other failure (on other systems
  // nothing is done).
  virtual void delete_user_registry_value(const QString& key, const QString& value_name) = 0;

  // The ProgId of the current user's HTTPS handler, e.g. "MSEdgeHTM"; absent
  // when unknown and on other systems.
  std::optional<QString> https_handler_prog_id() const {
    return read_user_registry_text(HTTPS_USER_CHOICE_KEY, QStringLiteral("ProgId"));
  }

  // Outside Windows: creates (enabled) or removes the current user's XDG
  // autostart entry that starts `executable` (with `icon` when it is an
  // absolute path). Removing an entry that does not exist succeeds. Throws
  // PlatformError. Windows keeps its Run key value (see shell integration).
  virtual void set_sign_in_launch(bool enabled, const QString& executable, const QString& icon);

  // SetThreadExecutionState on the calling thread; false on failure and on other systems.
  virtual bool set_execution_state(std::uint32_t flags) = 0;
  // ShutdownBlockReasonCreate / Destroy; false for a zero handle, on failure and on other systems.
  virtual bool shutdown_block(std::uintptr_t window_handle, const QString& reason) = 0;
  virtual bool shutdown_unblock(std::uintptr_t window_handle) = 0;

  // Powers the machine off and returns without waiting for it: on Windows the
  // command "shutdown /s /t 0" without a console window, elsewhere logind's
  // PowerOff over the system bus (interactive, so the user may be asked to
  // authorise it). Throws PlatformError when the request cannot be made.
  virtual void power_off();

  // The implementation for the system we run on (shared, thread-safe).
  static Platform& current();
};

}  // namespace velmora
