// Waits over few and many descriptors: the poll list lives on the stack up to a size and on the
// heap beyond it; either way the ready descriptor, a time-out and a stop are told apart.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "platform/cancel.h"
#include "platform/deadline.h"
#include "platform/fd.h"
#include "platform/socket.h"
#include "support/fd_pairs.h"

namespace {

using platform::UniqueFd;

using testing_support::MakePipes;
using testing_support::Pipe;

const std::size_t kCounts[] = {1, 7, 8, 9, 30};

TEST(PollList, TheReadyDescriptorIsFoundAmongFewAndMany) {
  for (const std::size_t n : kCounts) {
    auto pipes = MakePipes(n);
    ASSERT_EQ(pipes.size(), n);
    ASSERT_EQ(::write(pipes.back().write.get(), "x", 1), 1);

    std::vector<platform::WaitItem> items;
    for (auto& p : pipes) items.push_back({p.read.get(), false});
    EXPECT_EQ(platform::WaitForAny(items, 1000), static_cast<int>(n - 1)) << n << " descriptors";

    std::vector<pollfd> fds;
    for (auto& p : pipes) fds.push_back({p.read.get(), POLLIN, 0});
    platform::ScopedCancelWatch watch(platform::kNoCancel);
    EXPECT_EQ(platform::PollWithCancel(fds.data(), fds.size(), platform::Deadline(1000)), platform::WaitStatus::kReady);
    for (std::size_t i = 0; i + 1 < n; ++i) EXPECT_EQ(fds[i].revents, 0) << n << " descriptors, entry " << i;
    EXPECT_TRUE(fds.back().revents & POLLIN) << n << " descriptors";
  }
}

TEST(PollList, TimeOutAndStopAreToldApartAmongFewAndMany) {
  for (const std::size_t n : kCounts) {
    auto pipes = MakePipes(n + 1);
    ASSERT_EQ(pipes.size(), n + 1);
    Pipe& stop = pipes.back();
    std::vector<pollfd> fds;
    for (std::size_t i = 0; i < n; ++i) fds.push_back({pipes[i].read.get(), POLLIN, 0});

    std::vector<platform::WaitItem> items;
    for (std::size_t i = 0; i < n; ++i) items.push_back({pipes[i].read.get(), false});
    EXPECT_EQ(platform::WaitForAny(items, 20), platform::kWaitTimedOut) << n << " descriptors";

    platform::ScopedCancelWatch watch({stop.read.get(), -1});
    EXPECT_EQ(platform::PollWithCancel(fds.data(), fds.size(), platform::Deadline(20)), platform::WaitStatus::kTimedOut)
        << n << " descriptors";
    ASSERT_EQ(::write(stop.write.get(), "s", 1), 1);
    EXPECT_EQ(platform::PollWithCancel(fds.data(), fds.size(), platform::Deadline(1000)),
              platform::WaitStatus::kCancelled)
        << n << " descriptors";
  }
}

}  // namespace
