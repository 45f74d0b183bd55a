// Local time with milliseconds (GetLocalTime; tests may replace that clock), and a cheap monotonic one.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

struct LocalTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

LocalTime GetLocalTime();

// A monotonic clock in milliseconds, cheap enough for every call of a hot path (it may lag the
// precise clock by a few milliseconds).
std::int64_t CoarseMonotonicMs();

// Replaces the clock for the whole process; an empty function restores the system clock.
void SetClockForTesting(std::function<LocalTime()> clock);

}  // namespace platform
