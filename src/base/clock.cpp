/*
 * Supplies time from two sources: the system's clocks, or a manual clock that moves only through
 * calls to it. Both offer a wait that reports whether the stop flag is set, so waiting code can
 * run on either. The manual clock's times are shared between threads under its mutex.
 */
#include "base/clock.h"

#include <thread>

#include "base/event_flag.h"

namespace velmora {

double SystemClock::now() const {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double SystemClock::monotonic() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

QDateTime SystemClock::local_now() const {
  return QDateTime::currentDateTime();
}

bool SystemClock::wait(const EventFlag& stop, double seconds) {
  if (seconds <= 0) return stop.is_set();
  // Fractions of a millisecond are cut off: 0.0015 seconds waits 1 ms.
  return stop.wait(std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0)));
}

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock(double start) : now_(start) {}

double ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

double ManualClock::monotonic() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

QDateTime ManualClock::local_now() const {
  std::lock_guard lock(mutex_);
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(now_ * 1000.0));
}

bool ManualClock::wait(const EventFlag& stop, double seconds) {
  if (stop.is_set()) return true;
  // A 30 second wait moves both times on by 30 but really sleeps about 1 ms, which lets other
  // threads run.
  advance(seconds > 0 ? seconds : 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return stop.is_set();
}

void ManualClock::advance(double seconds) {
  std::lock_guard lock(mutex_);
  now_ += seconds;
  monotonic_ += seconds;
}

// Only the wall time jumps; monotonic time stays, as when a user resets the system clock.
void ManualClock::set(double now) {
  std::lock_guard lock(mutex_);
  now_ = now;
}

}  // namespace velmora
