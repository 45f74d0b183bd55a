// The server object's serving cycles.
#include <gtest/gtest.h>

#include "platform/base/error.h"
#include "support/no_descriptors_left.h"
#include "websocket/websocket_server.h"

namespace {

TEST(WebSocketServer, CycleWithoutEventsFailsClearlyAndKeepsTheStop) {
  WebSocketServer server;
  ASSERT_EQ(server.BeginCycle(), 0u);
  const auto first = server.StopEvent();

  std::uint32_t failed = 0;
  {
    testing_support::NoDescriptorsLeft exhausted;
    failed = server.BeginCycle();
  }

  EXPECT_EQ(failed, platform::kErrorTooManyOpenFiles);
  EXPECT_EQ(server.StopEvent(), first);  // the events in force stay, so a stop still reaches them
  server.Stop();
  EXPECT_TRUE(first->IsSet());
  ASSERT_EQ(server.BeginCycle(), 0u);
  EXPECT_TRUE(server.StopEvent()->IsSet());  // the stop is remembered for the next cycle
}

}  // namespace
