#pragma once

// Keeping the machine awake and delaying shutdown on Linux: inhibitor locks of
// systemd-logind over D-Bus. The lock is the file descriptor logind returns;
// closing it releases the lock. Best effort: without a bus or without logind
// every request answers false and nothing else happens.

#include <QString>
#include <mutex>

namespace velmora {

class LogindInhibitor {
 public:
  // An empty address means the system bus.
  explicit LogindInhibitor(QString bus_address = QString());
  ~LogindInhibitor();
  LogindInhibitor(const LogindInhibitor&) = delete;
  LogindInhibitor& operator=(const LogindInhibitor&) = delete;

  // Takes (on) or releases (off) a "sleep" lock in "block" mode. True when the
  // wanted state holds afterwards.
  bool keep_awake(bool on, const QString& reason);
  // Takes or releases a "shutdown" lock in "delay" mode.
  bool delay_shutdown(bool on, const QString& reason);

  bool holds_sleep_lock() const;
  bool holds_shutdown_lock() const;

 private:
  bool set_lock(int& fd, bool on, const char* what, const char* mode, const QString& reason);
  int inhibit(const char* what, const char* mode, const QString& reason);

  QString bus_address_;
  mutable std::mutex lock_;
  int sleep_fd_ = -1;
  int shutdown_fd_ = -1;
};

}  // namespace velmora
