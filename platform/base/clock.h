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

// The local zone's offset from UTC now, in seconds east. Reads the zone data: not for a signal
// handler, which takes the offset read earlier.
std::int32_t LocalUtcOffsetSeconds();

// The local time now for a zone offset read earlier: only the clock and arithmetic, so a signal
// handler may call it. It ignores the test clock.
LocalTime LocalTimeForOffset(std::int32_t offsetSeconds);

// The calendar time of `utcSeconds` (seconds since 1970, UTC) shifted by `offsetSeconds`.
LocalTime CivilTime(std::int64_t utcSeconds, std::int32_t offsetSeconds, int millisecond = 0);

// A monotonic clock in milliseconds, cheap enough for every call of a hot path (it may lag the
// precise clock by a few milliseconds).
std::int64_t CoarseMonotonicMs();

// Replaces the clock for the whole process; an empty function restores the system clock.
void SetClockForTesting(std::function<LocalTime()> clock);

// Replaces the clock for the whole process (an empty function: the system clock) while it lives,
// then puts back the one before.
class ScopedClockForTesting {
 public:
  explicit ScopedClockForTesting(std::function<LocalTime()> clock);
  ~ScopedClockForTesting();
  ScopedClockForTesting(const ScopedClockForTesting&) = delete;
  ScopedClockForTesting& operator=(const ScopedClockForTesting&) = delete;

 private:
  std::function<LocalTime()> m_previous;
};

}  // namespace platform
