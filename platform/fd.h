// A move-only owner of a file descriptor: closes it once, on destruction or reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  int release() { return std::exchange(m_fd, -1); }
  void reset(int fd = -1);

 private:
  int m_fd = -1;
};

// Reads a file from its start into `out`, at most `limit` bytes (small files such as those under
// /proc). Returns 0, or the error code of the failed open or read (also the last error).
std::uint32_t ReadFileBounded(const std::string& path, std::string& out, std::size_t limit);

// Writes all bytes, continuing after partial writes and interrupted calls. Returns false on error
// (errno set). For blocking descriptors.
bool WriteAll(int fd, const void* data, std::size_t size);

}  // namespace platform
