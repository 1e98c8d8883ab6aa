#pragma once

#include <QDateTime>
#include <chrono>
#include <mutex>

namespace velmora {

class EventFlag;

// Time as the behaviour sees it. Retry delays, pacing and reconnect windows
// read this instead of the system clock so tests can move time by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock seconds since the Unix epoch.
  virtual double now() const = 0;
  // Seconds on a clock that never goes back.
  virtual double monotonic() const = 0;
  // Local date and time, for log lines and file names.
  virtual QDateTime local_now() const = 0;
  // Sleeps up to `seconds` or until `stop` is set; returns whether `stop` is set.
  virtual bool wait(const EventFlag& stop, double seconds) = 0;
};

class SystemClock final : public Clock {
 public:
  double now() const override;
  double monotonic() const override;
  QDateTime local_now() const override;
  bool wait(const EventFlag& stop, double seconds) override;

  // The shared instance used where nothing else is injected.
  static SystemClock& instance();
};

// A clock for tests: time moves only when told to, or by the amount a wait asks for.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double start = 1'700'000'000.0);
  double now() const override;
  double monotonic() const override;
  QDateTime local_now() const override;
  // Advances the clock by `seconds` at once (unless `stop` is already set) and
  // yields briefly so other threads can observe the change.
  bool wait(const EventFlag& stop, double seconds) override;

  void advance(double seconds);
  void set(double now);

 private:
  mutable std::mutex mutex_;
  double now_;
  double monotonic_ = 1000.0;
};

}  // namespace velmora
