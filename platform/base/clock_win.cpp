/*
 * Answers from the Windows clocks. GetLocalTime prefers the test clock, read under g_clockLock, to
 * the system's local time. LocalTimeForOffset instead starts from the UTC file time, without lock
 * or zone lookup, and lets CivilTime build the calendar fields.
 */
#include "platform/base/clock.h"

#include <windows.h>

#include <mutex>
#include <utility>

namespace platform {
namespace {

std::mutex g_clockLock;
std::function<LocalTime()> g_testClock;

// 100-ns intervals from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kEpochDifference = 116444736000000000LL;

std::int64_t NowFileTime() {
  FILETIME ft{};
  ::GetSystemTimeAsFileTime(&ft);
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

}  // namespace

LocalTime GetLocalTime() {
  {
    std::lock_guard lock(g_clockLock);
    if (g_testClock) return g_testClock();
  }
  SYSTEMTIME t{};
  ::GetLocalTime(&t);
  return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

// The zone's bias is minutes west of UTC; daylight saving adds its own bias while in force.
std::int32_t LocalUtcOffsetSeconds() {
  TIME_ZONE_INFORMATION zone{};
  LONG bias = 0;
  switch (::GetTimeZoneInformation(&zone)) {
    // A Bias of -60 with a DaylightBias of -60 makes -120 minutes, returned below as 7200 seconds
    // east.
    case TIME_ZONE_ID_DAYLIGHT: bias = zone.Bias + zone.DaylightBias; break;
    case TIME_ZONE_ID_STANDARD: bias = zone.Bias + zone.StandardBias; break;
    case TIME_ZONE_ID_UNKNOWN: bias = zone.Bias; break;
    // A failed query reads as UTC.
    default: return 0;
  }
  return static_cast<std::int32_t>(-bias * 60);
}

LocalTime LocalTimeForOffset(std::int32_t offsetSeconds) {
  const std::int64_t since1970 = NowFileTime() - kEpochDifference;
  // Counted in 100-ns units: 15,000,000 is 1 whole second, and 1500 % 1000 leaves 500 ms.
  return CivilTime(since1970 / 10000000, offsetSeconds, static_cast<int>(since1970 / 10000 % 1000));
}

void SetClockForTesting(std::function<LocalTime()> clock) {
  std::lock_guard lock(g_clockLock);
  g_testClock = std::move(clock);
}

ScopedClockForTesting::ScopedClockForTesting(std::function<LocalTime()> clock) {
  std::lock_guard lock(g_clockLock);
  // Saving the old clock and setting the new one under one lock keeps another thread's change from
  // slipping in between and being lost.
  m_previous = std::exchange(g_testClock, std::move(clock));
}

ScopedClockForTesting::~ScopedClockForTesting() { SetClockForTesting(std::move(m_previous)); }

std::int64_t CoarseMonotonicMs() { return static_cast<std::int64_t>(::GetTickCount64()); }

}  // namespace platform
