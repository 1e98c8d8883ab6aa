#include "app/platform.h"

#ifndef _WIN32

namespace velmora {
namespace {

// Outside Windows there is no registry, taskbar identity or power request:
// reads answer "absent", requests answer false, and writes are refused.
class PortablePlatform final : public Platform {
 public:
  bool is_windows() const override { return false; }
  void set_taskbar_identity(const QString&) override {}
  std::optional<QString> read_user_registry_text(const QString&, const QString&) const override { return std::nullopt; }
  void write_user_registry_text(const QString&, const QString&, const QString&) override {
    throw PlatformError(QStringLiteral("the registry exists only on Windows"));
  }
  void delete_user_registry_value(const QString&, const QString&) override {}
  bool set_execution_state(std::uint32_t) override { return false; }
  bool shutdown_block(std::uintptr_t, const QString&) override { return false; }
  bool shutdown_unblock(std::uintptr_t) override { return false; }
};

}  // namespace

Platform& Platform::current() {
  static PortablePlatform platform;
  return platform;
}

}  // namespace velmora

#endif
