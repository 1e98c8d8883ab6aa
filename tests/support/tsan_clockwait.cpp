// Linked into the test programs of the ThreadSanitizer build only.
//
// The sanitizer runtime of this toolchain does not intercept
// pthread_cond_clockwait, which libstdc++ uses for every timed wait on the
// steady clock (condition_variable::wait_for). The sanitizer then never sees
// the mutex being released and taken again inside such a wait and reports
// races on data that mutex does protect. This definition takes the place of
// the C library's in those programs and waits the same length of time through
// pthread_cond_timedwait, which the sanitizer follows.

#include <pthread.h>
#include <time.h>

namespace {

constexpr long long NANOSECONDS = 1'000'000'000LL;

long long nanoseconds(const timespec& t) {
  return static_cast<long long>(t.tv_sec) * NANOSECONDS + t.tv_nsec;
}

}  // namespace

extern "C" int pthread_cond_clockwait(pthread_cond_t* __restrict cond, pthread_mutex_t* __restrict mutex,
                                      clockid_t clock, const struct timespec* __restrict deadline) {
  timespec now{};
  clock_gettime(clock, &now);
  long long remaining = nanoseconds(*deadline) - nanoseconds(now);
  if (remaining < 0) remaining = 0;
  timespec real{};
  clock_gettime(CLOCK_REALTIME, &real);
  const long long until = nanoseconds(real) + remaining;
  const timespec real_deadline{static_cast<time_t>(until / NANOSECONDS), static_cast<long>(until % NANOSECONDS)};
  return pthread_cond_timedwait(cond, mutex, &real_deadline);
}
