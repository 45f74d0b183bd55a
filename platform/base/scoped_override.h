// A process-wide setting changed for a scope and set back to what it was at the scope's end, so
// that a test cannot forget to restore it.
#pragma once

#include <functional>
#include <utility>

namespace platform {

template <typename T>
class ScopedOverride {
 public:
  ScopedOverride(std::function<void(T)> set, T previous, T value) : m_set(std::move(set)), m_previous(std::move(previous)) {
    m_set(std::move(value));
  }
  ~ScopedOverride() { m_set(std::move(m_previous)); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  std::function<void(T)> m_set;
  T m_previous;
};

}  // namespace platform
