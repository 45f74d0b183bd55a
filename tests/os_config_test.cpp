// Each thread keeps the configuration it read; a new setting must still reach every thread at its
// next reading.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/base/os_config.h"

namespace {

TEST(OsConfig, ANewSettingReachesThreadsThatReadTheOldOne) {
  const platform::OsConfig before = *platform::GetOsConfig();
  std::promise<void> readOnce;
  std::promise<void> setNew;
  std::future<std::string> seen = std::async(std::launch::async, [&] {
    const std::string first = platform::GetOsConfig()->pipeDir;
    readOnce.set_value();
    setNew.get_future().wait();
    return first + "|" + platform::GetOsConfig()->pipeDir;
  });
  readOnce.get_future().wait();
  platform::OsConfig next = before;
  next.pipeDir = "/run/other-pipes";
  platform::SetOsConfig(next);
  setNew.set_value();
  EXPECT_EQ(seen.get(), before.pipeDir + "|/run/other-pipes");
  EXPECT_EQ(platform::GetOsConfig()->pipeDir, "/run/other-pipes");
  platform::SetOsConfig(before);
  EXPECT_EQ(platform::GetOsConfig()->pipeDir, before.pipeDir);
}

}  // namespace
