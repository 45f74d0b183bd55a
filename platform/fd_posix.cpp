/*
 * Closes owned descriptors and moves whole buffers through read and write, repeating calls that a
 * signal interrupted and continuing after short transfers.
 */
#include "platform/fd.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/error.h"

namespace platform {

void UniqueFd::reset(int fd) {
  const int old = std::exchange(m_fd, fd);
  if (old >= 0) ::close(old);
}

std::uint32_t ReadFileBounded(const std::string& path, std::string& out, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return SetLastErrorFromErrno();
  // Cleared only once the file is open, so a failed open leaves the caller's text alone.
  out.clear();
  char buf[4096];
  while (out.size() < limit) {
    // Never asks for more than the room left: with a limit of 5000, after 4096 bytes the next read
    // asks for 904.
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SetLastErrorFromErrno();
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return kErrorSuccess;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace platform
