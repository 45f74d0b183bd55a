#include "platform/base/fd.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/sync/cancel.h"
#include "platform/base/error.h"

namespace platform {

void UniqueFd::reset(NativeHandle fd) {
  const int old = std::exchange(m_fd, fd);
  if (old >= 0) ::close(old);
}

std::uint32_t ReadFileBounded(const std::string& path, std::string& out, std::size_t limit, BeyondLimit beyond) {
  out.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return ErrorFromErrno(errno);
  // One byte past the limit tells a file that is too long from one that just fits.
  const std::size_t want = beyond == BeyondLimit::kRefuse ? limit + 1 : limit;
  char buf[4096];
  while (out.size() < want) {
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, want - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      return ErrorFromErrno(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > limit) {
    out.clear();
    return kErrorInvalidData;
  }
  return kErrorSuccess;
}

namespace {

constexpr std::uint32_t kErrnoFailure = 0xFFFFFFFF;  // "see errno", never a code of its own

// The one write loop. `wait` is asked what to do when the descriptor would block: 0 to try
// again, or the code that ends the loop. Returns 0, an error code, or kErrnoFailure (errno set).
template <typename WaitFn>
std::uint32_t WriteLoop(int fd, const char* data, std::size_t size, std::size_t& done, WaitFn wait) {
  bool socket = true;  // send() keeps SIGPIPE away; a descriptor that is no socket takes write()
  done = 0;
  while (done < size) {
    const ssize_t n = socket ? ::send(fd, data + done, size - done, MSG_NOSIGNAL) : ::write(fd, data + done, size - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno == ENOTSOCK && socket) {
      socket = false;
    } else if (errno == EAGAIN) {
      if (const std::uint32_t code = wait()) return code;
    } else if (errno != EINTR) {
      return kErrnoFailure;
    }
  }
  return 0;
}

}  // namespace

std::uint32_t WriteAll(NativeHandle fd, const void* data, std::size_t size, const Deadline& deadline, std::size_t& done,
                       ErrnoDomain domain) {
  const std::uint32_t code = WriteLoop(fd, static_cast<const char*>(data), size, done, [&] {
    return WaitStatusCode(WaitReady(fd, WaitFor::kWritable, deadline), domain);
  });
  if (code == kErrnoFailure) return SetLastErrorFromErrno(domain);
  if (code != 0) SetLastError(code);
  return code;
}

bool WriteAll(NativeHandle fd, const void* data, std::size_t size) {
  std::size_t done = 0;
  return WriteLoop(fd, static_cast<const char*>(data), size, done, [] {
           errno = EAGAIN;
           return kErrnoFailure;
         }) == 0;
}

bool SetNonBlocking(NativeHandle fd, bool on, ErrnoDomain domain) {
  const int flags = ::fcntl(fd, F_GETFL);
  const int wanted = flags < 0 ? flags : on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (flags >= 0 && (wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0)) return true;
  SetLastErrorFromErrno(domain);
  return false;
}

}  // namespace platform
