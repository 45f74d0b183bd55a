// Lowers the process's descriptor limit to the descriptors in use, so that the next descriptor it
// asks for is refused (EMFILE); the limit comes back with the scope. For tests of what happens
// when descriptors run out; the process must not start threads that open descriptors meanwhile.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace testing_support {

class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    ::getrlimit(RLIMIT_NOFILE, &m_saved);
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit tight = m_saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  ~NoDescriptorsLeft() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
  NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
  NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

 private:
  rlimit m_saved{};
};

}  // namespace testing_support
