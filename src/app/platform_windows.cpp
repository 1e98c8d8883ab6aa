/*
 * Implements the Windows side of the platform interface with direct Win32 calls; on other systems
 * the whole body is compiled out. Callers get the one shared object from Platform::current() and
 * see only the interface. Text crosses over as UTF-16 through wide(). A failed registry write or
 * delete turns its status code into a PlatformError through system_message(), while reads and the
 * sleep and shutdown-block calls report failure in their result.
 */
#include "app/platform.h"

#ifdef _WIN32

#include <windows.h>

#include <string>

namespace velmora {
namespace {

// The result is a temporary in most calls below, so its c_str() is valid only until the end of
// that statement.
std::wstring wide(const QString& text) {
  return text.toStdWString();
}

// FormatMessageW allocates the buffer itself, which is why a pointer to the pointer is passed and
// LocalFree must follow. A code without a system text gives "error" and its number.
QString system_message(LSTATUS code) {
  wchar_t* buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  QString text = length ? QString::fromWCharArray(buffer, static_cast<int>(length)).trimmed()
                        : QStringLiteral("error %1").arg(code);
  if (buffer) LocalFree(buffer);
  return text;
}

// power_off() and set_sign_in_launch() are not overridden, so calls reach the base class versions.
class WindowsPlatform final : public Platform {
 public:
  bool is_windows() const override { return true; }

  void set_taskbar_identity(const QString& app_user_model_id) override {
    // Loaded at run time so a shell without the call still starts.
    using Setter = HRESULT(WINAPI*)(PCWSTR);
    HMODULE shell = LoadLibraryW(L"shell32.dll");
    if (!shell) return;
    auto setter = reinterpret_cast<Setter>(GetProcAddress(shell, "SetCurrentProcessExplicitAppUserModelID"));
    if (setter) setter(wide(app_user_model_id).c_str());
  }

  std::optional<QString> read_user_registry_text(const QString& key, const QString& value_name) const override {
    HKEY handle = nullptr;
    // A failed open leaves no handle to close, hence the early return.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, wide(key).c_str(), 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS)
      return std::nullopt;
    DWORD type = 0;
    DWORD size = 0;
    const std::wstring name = wide(value_name);
    std::optional<QString> result;
    if (RegQueryValueExW(handle, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
      // The first query gives the size in bytes: "ab" with its terminator is 6, so 4 characters
      // are reserved. The spare zero ends the text even if it was stored without a terminator.
      std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
      DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
      if (RegQueryValueExW(handle, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes) ==
          ERROR_SUCCESS) {
        result = QString::fromWCharArray(buffer.c_str());
      }
    }
    RegCloseKey(handle);
    return result;
  }

  void write_user_registry_text(const QString& key, const QString& value_name, const QString& data) override {
    HKEY handle = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, wide(key).c_str(), 0, KEY_SET_VALUE, &handle);
    if (status != ERROR_SUCCESS) throw PlatformError(system_message(status));
    const std::wstring text = wide(data);
    // The byte count includes the terminator, as REG_SZ expects: "ab" is written as 6 bytes.
    status = RegSetValueExW(handle, wide(value_name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    // Closed before the status is checked, so the throw does not leak the handle.
    RegCloseKey(handle);
    if (status != ERROR_SUCCESS) throw PlatformError(system_message(status));
  }

  void delete_user_registry_value(const QString& key, const QString& value_name) override {
    HKEY handle = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, wide(key).c_str(), 0, KEY_SET_VALUE, &handle);
    if (status != ERROR_SUCCESS) throw PlatformError(system_message(status));
    status = RegDeleteValueW(handle, wide(value_name).c_str());
    RegCloseKey(handle);
    // Only a missing value is forgiven; a missing key has already thrown at the open.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) throw PlatformError(system_message(status));
  }

  bool set_execution_state(std::uint32_t flags) override {
    // The call returns the previous flags, and zero means failure.
    return SetThreadExecutionState(static_cast<EXECUTION_STATE>(flags)) != 0;
  }

  bool shutdown_block(std::uintptr_t window_handle, const QString& reason) override {
    if (window_handle == 0) return false;
    return ShutdownBlockReasonCreate(reinterpret_cast<HWND>(window_handle), wide(reason).c_str()) != 0;
  }

  bool shutdown_unblock(std::uintptr_t window_handle) override {
    if (window_handle == 0) return false;
    return ShutdownBlockReasonDestroy(reinterpret_cast<HWND>(window_handle)) != 0;
  }
};

}  // namespace

Platform& Platform::current() {
  // Created on the first call; C++ guarantees one construction even when threads race.
  static WindowsPlatform platform;
  return platform;
}

}  // namespace velmora

#endif
