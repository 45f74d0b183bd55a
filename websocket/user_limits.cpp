/*
 * Counts connections per user key under one lock and ties each count to a move-only slot. TryTake
 * raises the count and returns the slot; releasing or destroying the slot lowers it again through
 * Give.
 */
#include "websocket/user_limits.h"

#include <utility>

#include "config/settings.h"

UserSlot::UserSlot(UserSlot&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr)), m_key(other.m_key) {}

UserSlot& UserSlot::operator=(UserSlot&& other) noexcept {
  if (this != &other) {
    Release();
    m_owner = std::exchange(other.m_owner, nullptr);
    m_key = other.m_key;
  }
  return *this;
}

void UserSlot::Release() {
  // The owner is cleared before Give runs, so a second Release, or the destructor after it, does
  // not count down twice.
  if (m_owner) std::exchange(m_owner, nullptr)->Give(m_key);
}

UserSlot UserConnections::TryTake(std::optional<std::uint32_t> uid) {
  const std::int64_t key = Key(uid);
  std::lock_guard guard(m_lock);
  std::size_t& count = m_counts[key];
  if (count >= m_limit) return {};
  ++count;
  return UserSlot(this, key);
}

bool UserConnections::AtLimit(std::optional<std::uint32_t> uid) const { return Count(uid) >= m_limit; }

std::size_t UserConnections::Count(std::optional<std::uint32_t> uid) const {
  std::lock_guard guard(m_lock);
  const auto it = m_counts.find(Key(uid));
  return it == m_counts.end() ? 0 : it->second;
}

void UserConnections::SetLimitForTesting(std::size_t limit) {
  std::lock_guard guard(m_lock);
  m_limit = limit;
}

void UserConnections::Give(std::int64_t key) {
  std::lock_guard guard(m_lock);
  const auto it = m_counts.find(key);
  if (it == m_counts.end()) return;
  // Dropping the entry at zero keeps the map from growing with users who have disconnected.
  if (--it->second == 0) m_counts.erase(it);
}

UserConnections& TheUserConnections() {
  // The setting is read once, on the first call.
  static UserConnections connections(config::GetSettings().maxConnectionsPerUser);
  return connections;
}

