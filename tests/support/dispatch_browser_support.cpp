// The parts of the dispatcher and agent tests' helpers that stand for a desktop: a lock shared
// by the test processes of the machine, and a browser holding a page's connection as a user.
#include "support/dispatch_test_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "platform/process/session.h"

namespace dispatch_test {

namespace fs = std::filesystem;

MachineLock::MachineLock(const std::string& name)
    : m_fd(::open((fs::temp_directory_path() / ("quillon-test-" + name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                  0666)) {
  if (m_fd >= 0) ::flock(m_fd, LOCK_EX);
}

MachineLock::~MachineLock() {
  if (m_fd >= 0) ::close(m_fd);
}

BrowserStandIn::BrowserStandIn() {
  fs::permissions(m_dir.path(), fs::perms::all);
  const platform::UserToken token = testing_support::AccountToken(::geteuid() == 0 ? 65534 : ::geteuid());
  m_uid = token.uid;
  m_connection = std::make_unique<testing_support::BrowserConnection>(m_dir.path(), "firefox", token,
                                                                        platform::CreateEnvironmentBlock(token));
}

}  // namespace dispatch_test
