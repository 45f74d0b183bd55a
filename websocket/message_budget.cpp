#include "websocket/message_budget.h"

#include <utility>

bool MessageBudget::TryTake(std::size_t bytes) {
  std::size_t used = m_inUse.load();
  do {
    if (bytes > m_limit.load() || used > m_limit.load() - bytes) return false;
  } while (!m_inUse.compare_exchange_weak(used, used + bytes));
  return true;
}

void MessageBudget::Give(std::size_t bytes) { m_inUse -= bytes; }

MessageBudget& TheMessageBudget() {
  static MessageBudget budget(kUnfinishedMessageBudget);
  return budget;
}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
  if (this != &other) {
    Release();
    m_budget = other.m_budget;
    m_held = std::exchange(other.m_held, 0);
  }
  return *this;
}

bool BudgetShare::Grow(std::size_t bytes) {
  if (!m_budget || bytes == 0) return true;
  if (!m_budget->TryTake(bytes)) return false;
  m_held += bytes;
  return true;
}

void BudgetShare::Release() {
  if (m_budget && m_held > 0) m_budget->Give(m_held);
  m_held = 0;
}
