/*
 * Counts bytes per user under one mutex: taking adds to the user's entry and the total together,
 * giving back subtracts from both, so the total stays the sum of the entries. A share remembers
 * what it took and returns it once, when released, replaced or destroyed. The share has no lock of
 * its own.
 */
#include "websocket/message_budget.h"

#include <algorithm>
#include <utility>

#include "config/settings.h"

bool MessageBudget::TryTake(UserKey user, std::size_t bytes) {
  if (bytes == 0) return true;
  std::lock_guard guard(m_lock);
  std::size_t& used = m_inUse[user];
  // Subtracting avoids overflow in the sum: with limit 100 and 70 used, 31 is refused (70 > 69)
  // and 30 fits.
  if (bytes > m_limit || used > m_limit - bytes) {
    // The lookup above created an entry for a new user; a refusal removes it.
    if (used == 0) m_inUse.erase(user);
    return false;
  }
  used += bytes;
  m_total += bytes;
  return true;
}

void MessageBudget::Give(UserKey user, std::size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard guard(m_lock);
  const auto it = m_inUse.find(user);
  if (it == m_inUse.end()) return;
  // Clamped, so that giving back too much cannot wrap the unsigned counts.
  const std::size_t given = std::min(bytes, it->second);
  it->second -= given;
  m_total -= given;
  if (it->second == 0) m_inUse.erase(it);
}

std::size_t MessageBudget::InUse(UserKey user) const {
  std::lock_guard guard(m_lock);
  const auto it = m_inUse.find(user);
  return it == m_inUse.end() ? 0 : it->second;
}

std::size_t MessageBudget::InUse() const {
  std::lock_guard guard(m_lock);
  return m_total;
}

std::size_t MessageBudget::Limit() const {
  std::lock_guard guard(m_lock);
  return m_limit;
}

void MessageBudget::SetLimitForTesting(std::size_t limitPerUser) {
  std::lock_guard guard(m_lock);
  m_limit = limitPerUser;
}

MessageBudget& TheMessageBudget() {
  static MessageBudget budget(static_cast<std::size_t>(config::GetSettings().userMessageBudget));
  return budget;
}

BudgetShare::BudgetShare(BudgetShare&& other) noexcept
    : m_budget(other.m_budget), m_user(other.m_user), m_held(std::exchange(other.m_held, 0)) {}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
  if (this != &other) {
    // Must precede the new pointer, or the old budget would keep counting these bytes.
    Release();
    m_budget = other.m_budget;
    m_user = other.m_user;
    m_held = std::exchange(other.m_held, 0);
  }
  return *this;
}

bool BudgetShare::Grow(std::size_t bytes) {
  if (!m_budget || bytes == 0) return true;
  if (!m_budget->TryTake(m_user, bytes)) return false;
  m_held += bytes;
  return true;
}

bool BudgetShare::Resize(std::size_t bytes) {
  if (bytes >= m_held) return Grow(bytes - m_held);
  if (m_budget) m_budget->Give(m_user, m_held - bytes);
  m_held = bytes;
  return true;
}

void BudgetShare::Release() {
  if (m_budget && m_held > 0) m_budget->Give(m_user, m_held);
  m_held = 0;
}
