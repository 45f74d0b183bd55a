// The memory that page messages hold in the service, counted per local user (the owner of the
// page's end of the connection, as for the connection limit in user_limits.h). A connection's
// reader takes its share as the bytes of a message arrive (never what a frame header merely
// announces) and the session keeps it, resized to the forms the request takes, while the request
// is dispatched. A connection whose next bytes would take its user past the limit is closed, so
// that one user's pages can neither exhaust the service's memory nor refuse another user's
// messages. Connections whose owner cannot be found share one account of their own. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

class MessageBudget {
 public:
  using UserKey = std::int64_t;  // the uid; kUnknownUser when the owner could not be found
  static constexpr UserKey kUnknownUser = -1;
  static UserKey KeyOf(std::optional<std::uint32_t> uid) { return uid ? static_cast<UserKey>(*uid) : kUnknownUser; }

  explicit MessageBudget(std::size_t limitPerUser) : m_limit(limitPerUser) {}
  MessageBudget(const MessageBudget&) = delete;
  MessageBudget& operator=(const MessageBudget&) = delete;

  bool TryTake(UserKey user, std::size_t bytes);  // false (nothing taken) when the user would pass the limit
  void Give(UserKey user, std::size_t bytes);
  std::size_t InUse(UserKey user) const;
  std::size_t InUse() const;  // all users together
  std::size_t Limit() const;
  void SetLimitForTesting(std::size_t limitPerUser);

 private:
  mutable std::mutex m_lock;
  std::size_t m_limit;
  std::size_t m_total = 0;
  std::map<UserKey, std::size_t> m_inUse;  // users holding nothing have no entry
};

// The service's one budget: UserMessageBudget bytes per user (config/settings.h).
MessageBudget& TheMessageBudget();

// One connection's part of its user's budget, given back when released or destroyed. Move-only.
class BudgetShare {
 public:
  BudgetShare() = default;
  BudgetShare(MessageBudget* budget, MessageBudget::UserKey user) : m_budget(budget), m_user(user) {}
  ~BudgetShare() { Release(); }
  BudgetShare(BudgetShare&& other) noexcept;
  BudgetShare& operator=(BudgetShare&& other) noexcept;
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  bool Grow(std::size_t bytes);  // always true without a budget
  // Holds exactly `bytes`: gives back what is over, takes what is missing (false, holding what
  // it held, when the user has no room for it).
  bool Resize(std::size_t bytes);
  void Release();
  std::size_t Held() const { return m_held; }
  MessageBudget::UserKey User() const { return m_user; }
  // An empty share of the same user's budget.
  BudgetShare Sibling() const { return BudgetShare(m_budget, m_user); }

 private:
  MessageBudget* m_budget = nullptr;
  MessageBudget::UserKey m_user = MessageBudget::kUnknownUser;
  std::size_t m_held = 0;
};
