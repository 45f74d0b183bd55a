// A move-only owner of one NativeHandle (a descriptor on POSIX): closes it once, on destruction or
// reset. Also the home of the few loops every handle needs: bounded file reads and whole writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/base/deadline.h"
#include "platform/base/error.h"
#include "platform/base/native_handle.h"

namespace platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(NativeHandle fd) : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  NativeHandle get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  NativeHandle release() { return std::exchange(m_fd, kInvalidHandle); }
  void reset(NativeHandle fd = kInvalidHandle);

 private:
  NativeHandle m_fd = kInvalidHandle;
};

// What ReadFileBounded does with a file longer than its limit: keep the first `limit` bytes, or
// refuse the file (13, invalid data) without handing any of it out.
enum class BeyondLimit { kCut, kRefuse };

// Reads a file from its start into `out`, at most `limit` bytes (small files such as those under
// /proc, settings, version files). Returns 0, or the error code of the failed open or read. It
// leaves the thread's last error alone, so that a lookup does not clobber what a caller is about
// to report; callers that report the failure set it.
std::uint32_t ReadFileBounded(const std::string& path, std::string& out, std::size_t limit,
                              BeyondLimit beyond = BeyondLimit::kCut);

// Writes all `size` bytes, continuing after partial writes and interruptions; on a socket it never
// raises SIGPIPE. When the descriptor would block, it waits (a cancellable wait: the thread's
// cancel watch ends it, see platform/cancel.h) until `deadline`. Returns 0 or the error code: 258
// (time-out), 995 (cancelled) or errno's code in `domain`, also stored as the last error. `done`
// counts the bytes written.
std::uint32_t WriteAll(NativeHandle fd, const void* data, std::size_t size, const Deadline& deadline, std::size_t& done,
                       ErrnoDomain domain = ErrnoDomain::kFile);

// The same for blocking descriptors (files, standard error), which never wait: false on error,
// with errno set.
bool WriteAll(NativeHandle fd, const void* data, std::size_t size);

// Switches O_NONBLOCK on or off. False on failure, with errno set and the last error set from it
// in `domain`'s vocabulary.
bool SetNonBlocking(NativeHandle fd, bool on, ErrnoDomain domain = ErrnoDomain::kSocket);

}  // namespace platform
