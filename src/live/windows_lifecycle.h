#pragma once

// Keeps the computer awake while live recordings run or are finalised, and
// asks the system to hold off a shutdown while a finished recording is being
// finalised and moved. Reference-counted: any number of recordings and
// finalisations overlap, one request and one block reason serve them all.
// Every native request is best effort; nothing here ever fails a recording.

#include <QString>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "live/live_power.h"

namespace velmora {

class Platform;

inline const QString SHUTDOWN_BLOCK_REASON = QStringLiteral("Velmora Downloader finalisiert eine Live-Aufnahme.");

// The native requests, each giving true on success; replaceable in tests.
struct PowerOperations {
  std::function<bool(std::uint32_t flags)> execution_state;
  std::function<bool(std::uintptr_t window, const QString& reason)> shutdown_block;
  std::function<bool(std::uintptr_t window)> shutdown_unblock;
};

// The platform's own requests (the Windows calls, logind elsewhere).
PowerOperations platform_power_operations(Platform& platform);

// Runs a task on the thread that owns the main window.
using WindowThreadDispatcher = std::function<void(std::function<void()> task)>;

class WindowsLiveLifecycle {
 public:
  explicit WindowsLiveLifecycle(PowerOperations operations);

  // Stores the flags only: the requests themselves are made by the threads
  // that begin and end work, so no request ever sticks to the settings thread.
  void configure(std::optional<bool> prevent_sleep, std::optional<bool> block_shutdown);

  // The main window's native handle, read once on the window's thread when it
  // attaches, and how to reach that thread: a shutdown block reason must be
  // created and destroyed on the thread that owns the window.
  void attach_window(std::uintptr_t handle, WindowThreadDispatcher dispatcher);

  void begin_recording();
  void end_recording();
  void begin_finalization();
  void end_finalization();

  bool active() const;
  bool shutdown_block_active() const;
  bool prevent_sleep() const;
  bool block_shutdown() const;

 private:
  void refresh_locked();
  void post(std::function<void()> task);

  PowerOperations ops_;
  // Recursive: without a window thread a posted task runs at once, inside the lock.
  mutable std::recursive_mutex lock_;
  bool prevent_sleep_ = true;
  bool block_shutdown_ = true;
  int recordings_ = 0;
  int finalizing_ = 0;
  // Whether our keep-awake request is in force, so switching the setting off
  // still withdraws what an earlier recording asked for.
  bool requested_ = false;
  std::uintptr_t window_ = 0;
  WindowThreadDispatcher dispatcher_;
  std::uintptr_t blocked_ = 0;
  std::uint64_t block_generation_ = 0;
};

// The live runtime's power seam on the guard: each recording holds the guard
// as a recording while it records and as a finalisation while it is finished.
class LifecyclePowerSeam final : public LivePowerSeam {
 public:
  explicit LifecyclePowerSeam(WindowsLiveLifecycle& lifecycle) : lifecycle_(lifecycle) {}
  void work_began(qint64) override { lifecycle_.begin_recording(); }
  void work_ended(qint64) override { lifecycle_.end_recording(); }
  void finalisation_began(qint64) override { lifecycle_.begin_finalization(); }
  void finalisation_ended(qint64) override { lifecycle_.end_finalization(); }

 private:
  WindowsLiveLifecycle& lifecycle_;
};

}  // namespace velmora
