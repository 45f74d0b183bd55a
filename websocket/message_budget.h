// The bytes that messages still arriving may hold, across all connections. Each connection takes
// its share when a frame announces its payload (or hixie-76 text arrives) and gives it back when
// the message is whole or the connection ends. A connection whose next frame would take the total
// past the limit is closed, so that many slow, unfinished messages cannot exhaust the service's
// memory. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>

// Room for four messages of the largest size at once.
inline constexpr std::size_t kUnfinishedMessageBudget = 64u * 1024u * 1024u;

class MessageBudget {
 public:
  explicit MessageBudget(std::size_t limit) : m_limit(limit) {}
  MessageBudget(const MessageBudget&) = delete;
  MessageBudget& operator=(const MessageBudget&) = delete;

  bool TryTake(std::size_t bytes);  // false (nothing taken) when the total would pass the limit
  void Give(std::size_t bytes);
  std::size_t InUse() const { return m_inUse.load(); }
  std::size_t Limit() const { return m_limit.load(); }
  void SetLimitForTesting(std::size_t limit) { m_limit = limit; }

 private:
  std::atomic<std::size_t> m_limit;
  std::atomic<std::size_t> m_inUse{0};
};

// The service's one budget.
MessageBudget& TheMessageBudget();

// One reader's part of a budget, given back when released or destroyed. Move-only.
class BudgetShare {
 public:
  explicit BudgetShare(MessageBudget* budget = nullptr) : m_budget(budget) {}
  ~BudgetShare() { Release(); }
  BudgetShare(BudgetShare&& other) noexcept : m_budget(other.m_budget), m_held(other.m_held) { other.m_held = 0; }
  BudgetShare& operator=(BudgetShare&& other) noexcept;
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  bool Grow(std::size_t bytes);  // always true without a budget
  void Release();
  std::size_t Held() const { return m_held; }

 private:
  MessageBudget* m_budget;
  std::size_t m_held = 0;
};
