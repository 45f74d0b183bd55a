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

// Days since 1970-01-01 to the proleptic Gregorian date, counted in 400-year eras that begin on
// 1 March, so that the leap day falls at the end of each counted year.
LocalTime CivilTime(std::int64_t utcSeconds, std::int32_t offsetSeconds, int millisecond) {
  const std::int64_t local = utcSeconds + offsetSeconds;
  std::int64_t days = local / 86400;
  std::int64_t secondOfDay = local % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  days += 719468;  // from 1970-01-01 to 0000-03-01
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  const int month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  const int year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
  return LocalTime{year,
                   month,
                   day,
                   static_cast<int>(secondOfDay / 3600),
                   static_cast<int>(secondOfDay / 60 % 60),
                   static_cast<int>(secondOfDay % 60),
                   millisecond};
}

void SetClockForTesting(std::function<LocalTime()> clock) {
  std::lock_guard lock(g_clockLock);
  g_testClock = std::move(clock);
}

ScopedClockForTesting::ScopedClockForTesting(std::function<LocalTime()> clock) {
  std::lock_guard lock(g_clockLock);
  m_previous = std::exchange(g_testClock, std::move(clock));
}

ScopedClockForTesting::~ScopedClockForTesting() { SetClockForTesting(std::move(m_previous)); }

std::int64_t CoarseMonotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace platform
