/*
 * Pairs a mutex-guarded bool with a condition variable; both waits test the bool itself, so a flag
 * set earlier returns at once and spurious wake-ups are ignored.
 */
#include "base/event_flag.h"

namespace velmora {

void EventFlag::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

void EventFlag::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool EventFlag::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool EventFlag::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return set_; });
}

void EventFlag::wait() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return set_; });
}

}  // namespace velmora
