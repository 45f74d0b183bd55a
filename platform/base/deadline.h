// A point in time by which a wait must be over, on the steady clock. Made once for a whole
// exchange (a message of several reads, a connect and its retries) so that its parts share one
// limit instead of each starting its own. Copyable; any thread.
#pragma once

#include <chrono>

namespace platform {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // timeoutMs from now; -1 (any negative value) for no limit.
  explicit Deadline(int timeoutMs)
      : m_end(timeoutMs < 0 ? kUnlimited : Clock::now() + std::chrono::milliseconds(timeoutMs)) {}
  static Deadline Never() { return Deadline(-1); }
  static Deadline At(Clock::time_point end) { return Deadline(end); }

  bool IsUnlimited() const { return m_end == kUnlimited; }
  bool Expired() const { return !IsUnlimited() && Clock::now() >= m_end; }

  // Milliseconds left, rounded up so that a wait does not end before the deadline: -1 when
  // unlimited, else >= 0.
  int RemainingMs() const {
    if (IsUnlimited()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_end - Clock::now()).count();
    if (left <= 0) return 0;
    return left > kMaxWaitMs ? kMaxWaitMs : static_cast<int>(left);
  }

  // The earlier of two deadlines (a per-wait limit inside a limit for the whole exchange).
  static Deadline Earlier(const Deadline& a, const Deadline& b) { return a.m_end <= b.m_end ? a : b; }

 private:
  static constexpr long long kMaxWaitMs = 0x7FFFFFFF;
  static constexpr Clock::time_point kUnlimited = Clock::time_point::max();
  explicit Deadline(Clock::time_point end) : m_end(end) {}
  Clock::time_point m_end;  // kUnlimited for no limit
};

}  // namespace platform
