/*
 * Holds up to two independent logind locks, one for sleep and one for shutdown, each as an open
 * file descriptor with -1 meaning none. The public calls take the mutex and hand their own
 * descriptor to set_lock, which closes it or asks inhibit for a new one over D-Bus. Whatever is
 * still held is closed on destruction.
 */
#include "app/logind_power.h"

#ifndef _WIN32

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QUuid>

namespace velmora {
namespace {

// The mutex stays held during the blocking call, so other callers on the same object, even the
// holds queries, can wait this long.
constexpr int CALL_TIMEOUT_MS = 3000;

}  // namespace

LogindInhibitor::LogindInhibitor(QString bus_address) : bus_address_(std::move(bus_address)) {}

LogindInhibitor::~LogindInhibitor() {
  std::lock_guard guard(lock_);
  for (int* fd : {&sleep_fd_, &shutdown_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

bool LogindInhibitor::keep_awake(bool on, const QString& reason) {
  std::lock_guard guard(lock_);
  return set_lock(sleep_fd_, on, "sleep", "block", reason);
}

bool LogindInhibitor::delay_shutdown(bool on, const QString& reason) {
  std::lock_guard guard(lock_);
  return set_lock(shutdown_fd_, on, "shutdown", "delay", reason);
}

bool LogindInhibitor::holds_sleep_lock() const {
  std::lock_guard guard(lock_);
  return sleep_fd_ >= 0;
}

bool LogindInhibitor::holds_shutdown_lock() const {
  std::lock_guard guard(lock_);
  return shutdown_fd_ >= 0;
}

// The caller must already hold lock_, which is not recursive. Releasing succeeds even when nothing
// is held, and a repeated request keeps the existing lock together with its first reason.
bool LogindInhibitor::set_lock(int& fd, bool on, const char* what, const char* mode, const QString& reason) {
  if (!on) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    return true;
  }
  if (fd >= 0) return true;
  fd = inhibit(what, mode, reason);
  return fd >= 0;
}

int LogindInhibitor::inhibit(const char* what, const char* mode, const QString& reason) {
  // Qt's bus connections want an application object; a program without one
  // (a tool, a test) simply gets no lock.
  if (!QCoreApplication::instance()) return -1;
  // Qt hands back an existing connection when a name is reused, so the random suffix gives each
  // request its own, which can be closed below without cutting off another one.
  QDBusConnection bus = bus_address_.isEmpty()
                            ? QDBusConnection::systemBus()
                            : QDBusConnection::connectToBus(
                                  bus_address_, QStringLiteral("velmora-logind-") + QUuid::createUuid().toString());
  if (!bus.isConnected()) return -1;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
  call << QString::fromLatin1(what) << QStringLiteral("Velmora Downloader") << reason << QString::fromLatin1(mode);
  const QDBusMessage reply = bus.call(call, QDBus::Block, CALL_TIMEOUT_MS);
  int fd = -1;
  if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
    // A reply carrying something other than a descriptor converts to an invalid one and ends as
    // -1, the same as a failed call.
    const auto descriptor = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().front());
    // The descriptor object closes its copy; ours is the lock we keep.
    if (descriptor.isValid()) fd = ::dup(descriptor.fileDescriptor());
  }
  // Only the private connection is closed; the system bus connection is shared across the process.
  // The duplicated descriptor stays open regardless.
  if (!bus_address_.isEmpty()) QDBusConnection::disconnectFromBus(bus.name());
  return fd;
}

}  // namespace velmora

#endif
