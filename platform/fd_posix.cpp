#include "platform/fd.h"

#include <cerrno>
#include <unistd.h>

namespace platform {

void UniqueFd::reset(int fd) {
  const int old = std::exchange(m_fd, fd);
  if (old >= 0) ::close(old);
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
