// Local time with milliseconds (GetLocalTime). Tests may replace the clock.
#pragma once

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

// Replaces the clock for the whole process; an empty function restores the system clock.
void SetClockForTesting(std::function<LocalTime()> clock);

}  // namespace platform
