// Waits over few and many handles: the poll list lives on the stack up to a size and on the heap
// beyond it; either way the ready handle, a time-out and a stop are told apart.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "platform/sync/cancel.h"
#include "platform/base/deadline.h"
#include "platform/base/fd.h"
#include "platform/sync/wait.h"

namespace {

using platform::UniqueFd;

struct Pipe {
  UniqueFd read, write;
};

std::vector<Pipe> MakePipes(std::size_t n) {
  std::vector<Pipe> pipes(n);
  for (auto& p : pipes) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
  }
  return pipes;
}

const std::size_t kCounts[] = {1, 7, 8, 9, 30};

TEST(PollList, TheReadyDescriptorIsFoundAmongFewAndMany) {
  for (const std::size_t n : kCounts) {
    auto pipes = MakePipes(n);
    ASSERT_EQ(pipes.size(), n);
    ASSERT_EQ(::write(pipes.back().write.get(), "x", 1), 1);

    std::vector<platform::WaitEntry> items;
    for (auto& p : pipes) items.push_back({p.read.get()});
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
    auto pipes = MakePipes(n + 1);
    ASSERT_EQ(pipes.size(), n + 1);
    Pipe& stop = pipes.back();
    std::vector<platform::WaitEntry> items;
    for (std::size_t i = 0; i < n; ++i) items.push_back({pipes[i].read.get()});
    EXPECT_EQ(platform::WaitForAny(items, 20), platform::kWaitTimedOut) << n << " descriptors";
    EXPECT_EQ(platform::WaitForEntries(items, 20), 0) << n << " descriptors";

    platform::ScopedCancelWatch watch({stop.read.get(), platform::kInvalidHandle});
    EXPECT_EQ(platform::WaitWithCancel(items, platform::Deadline(20)), platform::WaitStatus::kTimedOut)
        << n << " descriptors";
    ASSERT_EQ(::write(stop.write.get(), "s", 1), 1);
    EXPECT_EQ(platform::WaitWithCancel(items, platform::Deadline(1000)),
              platform::WaitStatus::kCancelled)
        << n << " descriptors";
  }
}

}  // namespace
