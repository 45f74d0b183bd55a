// Work done in a child process with another identity: its result comes back, and whatever the
// work throws ends the child there, never running on in the test's own frames.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "platform/process/acting_user.h"
#include "support/temp_dir.h"

namespace {

using testing_support::TempDir;

// The process's own identity: taking it needs root but changes nothing.
platform::UserToken OwnIdentity(const TempDir& home) {
  platform::UserToken user;
  user.uid = ::geteuid();
  user.gid = ::getegid();
  user.userName = "root";
  user.home = home.str();
  return user;
}

TEST(RunAsUser, TheChildsResultComesBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking an identity needs root";
  TempDir home;
  const pid_t parent = ::getpid();
  const int childPid = platform::RunAsUser(OwnIdentity(home), [] { return static_cast<int>(::getpid()); });
  EXPECT_GT(childPid, 0);
  EXPECT_NE(childPid, parent);
  EXPECT_EQ(platform::RunAsUser(OwnIdentity(home), [] { return -7; }), -7);
}

// Were the exception to leave the child's work, the child would continue in this test's frames:
// the catch below would then leave a mark before ending that copy.
TEST(RunAsUser, AnExceptionEndsTheChildWithoutAResult) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking an identity needs root";
  TempDir home;
  const std::filesystem::path mark = home / "unwound";
  const pid_t parent = ::getpid();
  int result = 0;
  try {
    result = platform::RunAsUser(OwnIdentity(home), []() -> int { throw std::runtime_error("work failed"); });
  } catch (...) {
    if (::getpid() != parent) {
      testing_support::WriteFile(mark, "x");
      ::_exit(0);
    }
    throw;
  }
  EXPECT_EQ(result, -1);
  EXPECT_FALSE(std::filesystem::exists(mark));
}

}  // namespace
