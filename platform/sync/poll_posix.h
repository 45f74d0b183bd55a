// poll() for the POSIX implementation files only (portable code waits through platform/sync/wait.h):
// a time limit that holds across interruptions, and entries on the stack for the usual few.
#pragma once

#include <poll.h>

#include <array>
#include <cstddef>
#include <vector>

#include "platform/sync/wait.h"

namespace platform {

// Returns poll's result: ready entries (> 0), 0 on time-out, -1 on error (errno set).
// timeoutMs -1 means no limit.
int PollRetrying(pollfd* fds, nfds_t count, int timeoutMs);

// POLLIN or POLLOUT.
short PollEvents(WaitFor what);

// The entries of one poll: on the stack for the usual few descriptors (every wait of a request
// builds one), on the heap beyond that.
class PollList {
 public:
  explicit PollList(std::size_t count) : m_count(count) {
    if (count > kOnStack) m_large.resize(count);
  }
  pollfd* data() { return m_large.empty() ? m_small.data() : m_large.data(); }
  pollfd& operator[](std::size_t i) { return data()[i]; }
  nfds_t size() const { return static_cast<nfds_t>(m_count); }

 private:
  static constexpr std::size_t kOnStack = 8;
  std::size_t m_count;
  std::array<pollfd, kOnStack> m_small{};
  std::vector<pollfd> m_large;
};

}  // namespace platform
