// A value each thread keeps for itself while a shared count of changes stands still: reading the
// shared value takes a lock or a system call, checking the count takes neither.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace platform {

// Counts the changes of something that threads keep copies of. Safe from any thread.
class GenerationCounter {
 public:
  void Advance() { m_count.fetch_add(1, std::memory_order_release); }
  std::uint64_t Current() const { return m_count.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> m_count{0};
};

// One thread's copy of a value and the generation it was read at; meant to be thread_local.
// Read the generation before the value: a change in between only costs one more reading.
template <typename T>
class GenerationCache {
 public:
  // The copy when it was read at `generation`, else null.
  const T* Find(std::uint64_t generation) const {
    return m_value && m_generation == generation ? &*m_value : nullptr;
  }
  // The copy whatever its generation, or null before the first reading.
  const T* Last() const { return m_value ? &*m_value : nullptr; }

  const T& Keep(std::uint64_t generation, T value) {
    m_value = std::move(value);
    m_generation = generation;
    return *m_value;
  }

  // The copy for `generation`, made by `read()` when the kept one is missing or older.
  template <typename Read>
  const T& Get(std::uint64_t generation, Read&& read) {
    if (const T* kept = Find(generation)) return *kept;
    return Keep(generation, std::forward<Read>(read)());
  }

 private:
  std::optional<T> m_value;
  std::uint64_t m_generation = 0;
};

}  // namespace platform
