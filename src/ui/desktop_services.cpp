/*
 * Forwards each desktop request to Qt or to the platform layer, and hands out one shared instance.
 */
#include "ui/desktop_services.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QSystemTrayIcon>

#include "app/platform.h"

namespace velmora {
namespace {

class SystemDesktopServices final : public DesktopServices {
 public:
  bool notification_area_available() const override { return QSystemTrayIcon::isSystemTrayAvailable(); }
  void power_off() override { Platform::current().power_off(); }
  void open_link(const QUrl& url) override { QDesktopServices::openUrl(url); }
  void quit() override { QCoreApplication::quit(); }
};

}  // namespace

DesktopServices& DesktopServices::system() {
  // Built on the first call and kept until the process ends, so callers may hold the reference but
  // must not delete it.
  static SystemDesktopServices services;
  return services;
}

}  // namespace velmora
