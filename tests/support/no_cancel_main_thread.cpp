// The tests' main thread makes its waits with nothing to cancel them but their limits, as a tool
// would; it says so, as every thread that waits must (platform/cancel.h). Threads that tests start
// say it themselves.
#include <gtest/gtest.h>

#include <optional>

#include "platform/sync/cancel.h"

namespace {

class NoCancelOnTheMainThread : public testing::Environment {
 public:
  void SetUp() override { m_watch.emplace(platform::kNoCancel); }
  void TearDown() override { m_watch.reset(); }

 private:
  std::optional<platform::ScopedCancelWatch> m_watch;
};

// gtest owns the environments it is given.
[[maybe_unused]] testing::Environment* const g_noCancel = testing::AddGlobalTestEnvironment(new NoCancelOnTheMainThread);

}  // namespace
