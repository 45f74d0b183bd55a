// Waits over few and many handles: the poll list lives on the stack up to a size and on the heap
// beyond it; either way the ready handle, a time-out and a stop are told apart.
#include <gtest/gtest.h>

#include <vector>

#include "platform/sync/cancel.h"
#include "platform/base/deadline.h"
#include "platform/base/fd.h"
#include "platform/sync/wait.h"
#include "platform/net/socket.h"
#include "support/fd_pairs.h"

namespace {

using platform::UniqueFd;

using testing_support::MakeSocketPairs;
using testing_support::SocketPair;

// One byte to the far end of `pair`, which makes its near end readable.
bool Poke(const SocketPair& pair) { return platform::SocketSend(pair.b.get(), "x", 1) == 1; }

const std::size_t kCounts[] = {1, 7, 8, 9, 30};

TEST(PollList, TheReadyDescriptorIsFoundAmongFewAndMany) {
  for (const std::size_t n : kCounts) {
    auto pairs = MakeSocketPairs(n);
    ASSERT_EQ(pairs.size(), n);
    ASSERT_TRUE(Poke(pairs.back()));

    std::vector<platform::WaitEntry> items;
    for (auto& p : pairs) items.push_back({p.a.get()});
    EXPECT_EQ(platform::WaitForAny(items, 1000), static_cast<int>(n - 1)) << n << " descriptors";

    // Every entry is marked: only the ready one.
    EXPECT_EQ(platform::WaitForEntries(items, 1000), 1) << n << " descriptors";
    for (std::size_t i = 0; i + 1 < n; ++i) EXPECT_FALSE(items[i].ready) << n << " descriptors, entry " << i;
    EXPECT_TRUE(items.back().ready) << n << " descriptors";

    for (auto& item : items) item.ready = false;
    platform::ScopedCancelWatch watch(platform::kNoCancel);
    EXPECT_EQ(platform::WaitWithCancel(items, platform::Deadline(1000)), platform::WaitStatus::kReady);
    for (std::size_t i = 0; i + 1 < n; ++i) EXPECT_FALSE(items[i].ready) << n << " descriptors, entry " << i;
    EXPECT_TRUE(items.back().ready) << n << " descriptors";
  }
}

TEST(PollList, TimeOutAndStopAreToldApartAmongFewAndMany) {
  for (const std::size_t n : kCounts) {
    auto pairs = MakeSocketPairs(n + 1);
    ASSERT_EQ(pairs.size(), n + 1);
    const SocketPair& stop = pairs.back();
    std::vector<platform::WaitEntry> items;
    for (std::size_t i = 0; i < n; ++i) items.push_back({pairs[i].a.get()});
    EXPECT_EQ(platform::WaitForAny(items, 20), platform::kWaitTimedOut) << n << " descriptors";
    EXPECT_EQ(platform::WaitForEntries(items, 20), 0) << n << " descriptors";

    platform::ScopedCancelWatch watch({stop.a.get(), platform::kInvalidHandle});
    EXPECT_EQ(platform::WaitWithCancel(items, platform::Deadline(20)), platform::WaitStatus::kTimedOut)
        << n << " descriptors";
    ASSERT_TRUE(Poke(stop));
    EXPECT_EQ(platform::WaitWithCancel(items, platform::Deadline(1000)),
              platform::WaitStatus::kCancelled)
        << n << " descriptors";
  }
}

}  // namespace
