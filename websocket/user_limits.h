// Client connections counted per local user (the owner of the page's end of the loopback
// connection), so that one user's connections can never take every client thread: a user at the
// limit has further connections refused while other users' pages are still served. Connections
// whose owner cannot be found share one count of their own. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

class UserConnections;

// One counted connection; the count drops when the slot is destroyed. Move-only.
class UserSlot {
 public:
  UserSlot() = default;
  ~UserSlot() { Release(); }
  UserSlot(UserSlot&& other) noexcept;
  UserSlot& operator=(UserSlot&& other) noexcept;
  UserSlot(const UserSlot&) = delete;
  UserSlot& operator=(const UserSlot&) = delete;
  bool held() const { return m_owner != nullptr; }
  void Release();

 private:
  friend class UserConnections;
  UserSlot(UserConnections* owner, std::int64_t key) : m_owner(owner), m_key(key) {}
  UserConnections* m_owner = nullptr;
  std::int64_t m_key = 0;
};

class UserConnections {
 public:
  explicit UserConnections(std::size_t limit) : m_limit(limit) {}
  // A slot for the user (nullopt: owner unknown); an empty slot when the user is at the limit.
  UserSlot TryTake(std::optional<std::uint32_t> uid);
  bool AtLimit(std::optional<std::uint32_t> uid) const;
  std::size_t Count(std::optional<std::uint32_t> uid) const;
  void SetLimitForTesting(std::size_t limit);

 private:
  friend class UserSlot;
  static std::int64_t Key(std::optional<std::uint32_t> uid) { return uid ? static_cast<std::int64_t>(*uid) : -1; }
  void Give(std::int64_t key);

  mutable std::mutex m_lock;
  std::size_t m_limit;
  std::map<std::int64_t, std::size_t> m_counts;
};

// The service's one count: MaxConnectionsPerUser connections per user (config/settings.h), a
// small part of the service's MaxConnections, so that users at their limit leave room for others.
UserConnections& TheUserConnections();

