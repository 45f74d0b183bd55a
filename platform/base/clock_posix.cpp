/*
 * Reads the local time, the zone offset and a coarse monotonic count from the system's clocks.
 * GetLocalTime asks the replacement in g_testClock first, under g_clockLock. LocalTimeForOffset
 * touches neither that lock nor the zone data.
 */
#include "platform/base/clock.h"

#include <mutex>
#include <utility>
#include <time.h>

namespace platform {
namespace {

std::mutex g_clockLock;
std::function<LocalTime()> g_testClock;

LocalTime SystemLocalTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  ::localtime_r(&ts.tv_sec, &t);
  return LocalTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                   t.tm_min,         t.tm_sec,     static_cast<int>(ts.tv_nsec / 1000000)};
}

}  // namespace

LocalTime GetLocalTime() {
  {
    std::lock_guard lock(g_clockLock);
    // Runs with g_clockLock held, so a test clock that itself calls GetLocalTime or
    // SetClockForTesting would lock the same mutex twice.
    if (g_testClock) return g_testClock();
  }
  return SystemLocalTime();
}

std::int32_t LocalUtcOffsetSeconds() {
  const time_t now = ::time(nullptr);
  tm t{};
  ::localtime_r(&now, &t);
  return static_cast<std::int32_t>(t.tm_gmtoff);
}

LocalTime LocalTimeForOffset(std::int32_t offsetSeconds) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return CivilTime(ts.tv_sec, offsetSeconds, static_cast<int>(ts.tv_nsec / 1000000));
}

void SetClockForTesting(std::function<LocalTime()> clock) {
  std::lock_guard lock(g_clockLock);
  g_testClock = std::move(clock);
}

ScopedClockForTesting::ScopedClockForTesting(std::function<LocalTime()> clock) {
  std::lock_guard lock(g_clockLock);
  m_previous = std::exchange(g_testClock, std::move(clock));
}

// Nested scopes must end in reverse order, since each puts back only the clock it found.
ScopedClockForTesting::~ScopedClockForTesting() { SetClockForTesting(std::move(m_previous)); }

std::int64_t CoarseMonotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  // For example, 5 s and 250,000,000 ns give 5250.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace platform
