#include "app/platform.h"

#ifdef _WIN32

#include "base/detached_process.h"
#include "base/process.h"

namespace velmora {

void Platform::power_off() {
  try {
    start_detached(QStringLiteral("shutdown"), {QStringLiteral("/s"), QStringLiteral("/t"), QStringLiteral("0")});
  } catch (const ProcessStartError& error) {
    throw PlatformError(error.message());
  }
}

}  // namespace velmora

#else

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>

namespace velmora {

void Platform::power_off() {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected())
    throw PlatformError(QStringLiteral("system bus unreachable: %1").arg(bus.lastError().message()));
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PowerOff"));
  // interactive = true: a polkit agent may ask the user instead of refusing.
  call << true;
  // Long enough for the user to answer an authorisation prompt.
  const QDBusMessage reply = bus.call(call, QDBus::Block, 120000);
  if (reply.type() == QDBusMessage::ErrorMessage) {
    throw PlatformError(QStringLiteral("%1: %2").arg(reply.errorName(), reply.errorMessage()));
  }
}

}  // namespace velmora

#endif
