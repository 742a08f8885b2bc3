// ThreadSanitizer builds only. The runtime that comes with GCC 12 does not intercept
// pthread_mutex_clocklock, which libstdc++'s timed mutexes call for every try_lock_for on the
// steady clock (the SQLite write gate): it would miss those locks, report their unlocks as unlocks
// of a free mutex, and lose the order the gate gives the writes it guards. Here the call goes to
// pthread_mutex_timedlock, which it intercepts, with the same deadline on the real-time clock.
// Hidden, so that it binds inside the binary or extension it is linked into and nowhere else.
#if defined(__SANITIZE_THREAD__)

#include <pthread.h>
#include <time.h>

#include <cstdint>

extern "C" __attribute__((visibility("hidden"))) int pthread_mutex_clocklock(
    pthread_mutex_t* __restrict mutex, clockid_t clock, const timespec* __restrict deadline) noexcept {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, deadline);
  constexpr std::int64_t kNs = 1'000'000'000;
  timespec on_clock{};
  timespec on_wall{};
  clock_gettime(clock, &on_clock);
  clock_gettime(CLOCK_REALTIME, &on_wall);
  std::int64_t left = (deadline->tv_sec - on_clock.tv_sec) * kNs + (deadline->tv_nsec - on_clock.tv_nsec);
  if (left < 0) left = 0;
  const std::int64_t at = on_wall.tv_sec * kNs + on_wall.tv_nsec + left;
  const timespec wall_deadline{static_cast<time_t>(at / kNs), static_cast<long>(at % kNs)};
  return pthread_mutex_timedlock(mutex, &wall_deadline);
}

#endif
