// The server object's serving cycles.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include "platform/error.h"
#include "websocket/websocket_server.h"

namespace {

TEST(WebSocketServer, CycleWithoutEventsFailsClearlyAndKeepsTheStop) {
  WebSocketServer server;
  ASSERT_EQ(server.BeginCycle(), 0u);
  const auto first = server.StopEvent();

  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  const int lowestFree = ::dup(0);
  ::close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ::setrlimit(RLIMIT_NOFILE, &tight);
  const std::uint32_t failed = server.BeginCycle();
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(failed, platform::kErrorTooManyOpenFiles);
  EXPECT_EQ(server.StopEvent(), first);  // the events in force stay, so a stop still reaches them
  server.Stop();
  EXPECT_TRUE(first->IsSet());
  ASSERT_EQ(server.BeginCycle(), 0u);
  EXPECT_TRUE(server.StopEvent()->IsSet());  // the stop is remembered for the next cycle
}

}  // namespace
