/*
 * Counts running recordings and finalisations and turns the counts into two power requests: keep
 * the system and display awake while either is above zero, and block shutdown only while something
 * is being finalised. The begin and end calls must come in pairs; each adjusts its count under the
 * lock and then refreshes the sleep request. Shutdown blocks need an attached window and go
 * through its dispatcher.
 */
#include "live/windows_lifecycle.h"

#include <algorithm>

#include "app/platform.h"

namespace velmora {

// The lambdas hold the platform by reference, so it must outlive the returned operations.
PowerOperations platform_power_operations(Platform& platform) {
  PowerOperations ops;
  ops.execution_state = [&platform](std::uint32_t flags) { return platform.set_execution_state(flags); };
  ops.shutdown_block = [&platform](std::uintptr_t window, const QString& reason) {
    return platform.shutdown_block(window, reason);
  };
  ops.shutdown_unblock = [&platform](std::uintptr_t window) { return platform.shutdown_unblock(window); };
  return ops;
}

namespace {

// A replaced operation may be left empty; an empty one counts as refused.
template <typename F, typename... Args>
bool call(const F& operation, Args&&... args) {
  if (!operation) return false;
  try {
    return operation(std::forward<Args>(args)...);
  } catch (...) {
    // A throwing operation also counts as refused, so bookkeeping in the callers goes on.
    return false;
  }
}

}  // namespace

WindowsLiveLifecycle::WindowsLiveLifecycle(PowerOperations operations) : ops_(std::move(operations)) {}

void WindowsLiveLifecycle::configure(std::optional<bool> prevent_sleep, std::optional<bool> block_shutdown) {
  std::lock_guard guard(lock_);
  // Only stored here; the next begin or end call acts on it.
  if (prevent_sleep) prevent_sleep_ = *prevent_sleep;
  if (block_shutdown) block_shutdown_ = *block_shutdown;
}

void WindowsLiveLifecycle::attach_window(std::uintptr_t handle, WindowThreadDispatcher dispatcher) {
  std::lock_guard guard(lock_);
  window_ = handle;
  dispatcher_ = std::move(dispatcher);
}

void WindowsLiveLifecycle::begin_recording() {
  std::lock_guard guard(lock_);
  ++recordings_;
  refresh_locked();
}

void WindowsLiveLifecycle::end_recording() {
  std::lock_guard guard(lock_);
  // A surplus end leaves the count at 0 instead of cancelling out a later begin.
  recordings_ = std::max(0, recordings_ - 1);
  refresh_locked();
}

void WindowsLiveLifecycle::begin_finalization() {
  std::lock_guard guard(lock_);
  ++finalizing_;
  if (block_shutdown_ && blocked_ == 0 && window_ != 0) {
    // One block reason however many finalisations overlap. Posted under the
    // lock, so the window thread sees creates and destroys in this order.
    const std::uintptr_t window = window_;
    const std::uint64_t generation = ++block_generation_;
    // Set before the task runs, so an overlapping finalisation doesn't post a second block.
    blocked_ = window;
    post([this, window, generation] {
      if (call(ops_.shutdown_block, window, SHUTDOWN_BLOCK_REASON)) return;
      std::lock_guard again(lock_);
      // A refusal may arrive late. If block 1 ended and block 2 began on the same window, the
      // generation is 2, and the failure of 1 must not clear it.
      if (block_generation_ == generation && blocked_ == window) blocked_ = 0;
    });
  }
  refresh_locked();
}

void WindowsLiveLifecycle::end_finalization() {
  std::lock_guard guard(lock_);
  finalizing_ = std::max(0, finalizing_ - 1);
  // Doesn't test the setting, so a block placed before it was switched off is still released.
  if (finalizing_ == 0 && blocked_ != 0) {
    // The window that was blocked, which may differ from the one attached now.
    const std::uintptr_t window = blocked_;
    blocked_ = 0;
    post([this, window] { call(ops_.shutdown_unblock, window); });
  }
  refresh_locked();
}

void WindowsLiveLifecycle::refresh_locked() {
  if (!prevent_sleep_) {
    // Off: nothing is asked any more; only a request still in force from
    // before the switch is withdrawn, or it would outlive every recording.
    if (requested_) call(ops_.execution_state, ES_CONTINUOUS);
    requested_ = false;
    return;
  }
  if (recordings_ > 0 || finalizing_ > 0) {
    call(ops_.execution_state, ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED);
    requested_ = true;
  } else {
    // ES_CONTINUOUS alone clears the earlier system and display flags.
    call(ops_.execution_state, ES_CONTINUOUS);
    requested_ = false;
  }
}

// Without a dispatcher the task runs at once on the calling thread. Tasks capture this object, so
// it must outlive queued ones.
void WindowsLiveLifecycle::post(std::function<void()> task) {
  if (dispatcher_) {
    dispatcher_(std::move(task));
  } else {
    task();
  }
}

bool WindowsLiveLifecycle::active() const {
  std::lock_guard guard(lock_);
  return recordings_ > 0 || finalizing_ > 0;
}

bool WindowsLiveLifecycle::shutdown_block_active() const {
  std::lock_guard guard(lock_);
  return blocked_ != 0;
}

bool WindowsLiveLifecycle::prevent_sleep() const {
  std::lock_guard guard(lock_);
  return prevent_sleep_;
}

bool WindowsLiveLifecycle::block_shutdown() const {
  std::lock_guard guard(lock_);
  return block_shutdown_;
}

}  // namespace velmora
