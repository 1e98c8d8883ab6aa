#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velmora {

// A settable flag that threads can wait on; used for every stop and cancel request.
class EventFlag {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits until the flag is set or the time-out passes; returns whether it is set.
  bool wait(std::chrono::milliseconds timeout) const;
  // Waits without limit.
  void wait() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace velmora
