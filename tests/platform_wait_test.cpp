// Deadlines, cancellable waits and events of the platform layer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/sync/cancel.h"
#include "platform/base/deadline.h"
#include "platform/base/error.h"
#include "platform/sync/event.h"
#include "platform/base/fd.h"
#include "platform/net/socket.h"
#include "support/fd_pairs.h"
#ifndef _WIN32
#include "support/no_descriptors_left.h"
#endif

namespace {

using platform::Deadline;
using platform::UniqueFd;
using platform::WaitStatus;
using namespace std::chrono_literals;

using testing_support::SocketPair;

TEST(Deadline, LimitsAndTheEarlierOfTwo) {
  EXPECT_EQ(Deadline::Never().RemainingMs(), -1);
  EXPECT_TRUE(Deadline(-5).IsUnlimited());
  EXPECT_FALSE(Deadline::Never().Expired());
  EXPECT_EQ(Deadline(0).RemainingMs(), 0);
  EXPECT_TRUE(Deadline(0).Expired());
  const int left = Deadline(10000).RemainingMs();
  EXPECT_GT(left, 9000);
  EXPECT_LE(left, 10000);

  const Deadline soon(100), late(100000);
  EXPECT_LE(Deadline::Earlier(soon, late).RemainingMs(), 100);
  EXPECT_LE(Deadline::Earlier(late, soon).RemainingMs(), 100);
  EXPECT_LE(Deadline::Earlier(Deadline::Never(), soon).RemainingMs(), 100);
  EXPECT_EQ(Deadline::Earlier(Deadline::Never(), Deadline::Never()).RemainingMs(), -1);
}

TEST(Deadline, SeveralWaitsShareOneLimit) {
  SocketPair pair;
  const Deadline deadline(150);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(platform::WaitReady(pair.a.get(), platform::WaitFor::kReadable, deadline), WaitStatus::kTimedOut);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // not three limits one after the other
}

TEST(WaitReady, EachWayAWaitEnds) {
  SocketPair pair;
  ASSERT_TRUE(pair.a && pair.b);
  platform::Event stop;
  ASSERT_TRUE(stop.valid());
  SocketPair page;

  EXPECT_EQ(platform::WaitReady(pair.a.get(), platform::WaitFor::kWritable, Deadline(1000)), WaitStatus::kReady);
  EXPECT_EQ(platform::WaitReady(pair.a.get(), platform::WaitFor::kReadable, Deadline(20)), WaitStatus::kTimedOut);
  EXPECT_EQ(platform::WaitStatusCode(WaitStatus::kTimedOut), platform::kErrorWaitTimeout);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorWaitTimeout);

  ASSERT_EQ(platform::SocketSend(pair.b.get(), "x", 1), 1);
  {
    platform::ScopedCancelWatch watch({stop.handle(), page.a.get()});
    EXPECT_EQ(platform::WaitReady(pair.a.get(), platform::WaitFor::kReadable, Deadline::Never()), WaitStatus::kReady);
    ASSERT_EQ(platform::SocketSend(page.b.get(), "new data is no reason to give up", 32), 32);
    EXPECT_EQ(platform::WaitReady(pair.b.get(), platform::WaitFor::kReadable, Deadline(50)), WaitStatus::kTimedOut);
    EXPECT_TRUE(platform::SleepCancellable(Deadline(20)));
    stop.Set();
    EXPECT_EQ(platform::WaitReady(pair.b.get(), platform::WaitFor::kReadable, Deadline::Never()), WaitStatus::kCancelled);
    EXPECT_FALSE(platform::SleepCancellable(Deadline::Never()));
    EXPECT_TRUE(platform::CancelRequested());
  }
  stop.Reset();
  {
    platform::ScopedCancelWatch watch({stop.handle(), page.a.get()});
#ifdef _WIN32
    // Windows tells of a peer's close only once the bytes sent before it have been read.
    char pending[32];
    ASSERT_EQ(platform::SocketRecv(page.a.get(), pending, sizeof pending, false), 32);
#endif
    page.b.reset();  // the page hangs up
    EXPECT_EQ(platform::WaitReady(pair.b.get(), platform::WaitFor::kReadable, Deadline::Never()), WaitStatus::kCancelled);
    EXPECT_FALSE(platform::SleepCancellable(Deadline::Never()));
    EXPECT_EQ(platform::WaitStatusCode(WaitStatus::kCancelled), platform::kErrorOperationAborted);
  }
  EXPECT_FALSE(platform::CancelRequested());  // the main thread's own watch is back
}

// A wait for the page's own socket, the one the watch takes for its hang-up (a session reading
// inside a message), still wakes for the page's next bytes: the two watches of one socket must
// not replace one another. The wait has no deadline of its own; the test gives it ten seconds
// before it ends the wait through the stop event and fails.
TEST(WaitReady, ThePagesOwnSocketWakesForItsData) {
  SocketPair page;
  ASSERT_TRUE(page.a && page.b);
  platform::Event stop;
  for (int round = 0; round < 3; ++round) {
    std::promise<WaitStatus> done;
    std::future<WaitStatus> result = done.get_future();
    std::thread waiter([&] {
      platform::ScopedCancelWatch watch({stop.handle(), page.a.get()});
      done.set_value(platform::WaitReady(page.a.get(), platform::WaitFor::kReadable, Deadline::Never()));
    });
    std::this_thread::sleep_for(100ms);  // the waiter is most likely blocked by now
    ASSERT_EQ(platform::SocketSend(page.b.get(), "x", 1), 1);
    const bool woke = result.wait_for(10s) == std::future_status::ready;
    if (!woke) stop.Set();
    waiter.join();
    ASSERT_TRUE(woke) << "the wait did not wake for the page's data, round " << round;
    EXPECT_EQ(result.get(), WaitStatus::kReady) << round;
    char byte = 0;
    EXPECT_EQ(platform::SocketRecv(page.a.get(), &byte, 1, false), 1) << round;
  }
}

// One wait over more sockets than a system wait takes objects (an accept thread's pending
// connections) tells which of them became ready, whichever it is.
TEST(WaitForEntries, ManySocketsInOneWait) {
  constexpr std::size_t kSockets = 100;
  std::vector<SocketPair> pairs(kSockets);
  std::vector<platform::WaitEntry> entries;
  for (const SocketPair& pair : pairs) {
    ASSERT_TRUE(pair.a && pair.b);
    entries.push_back({pair.a.get()});
  }
  for (const std::size_t which : {kSockets - 1, std::size_t{0}, kSockets / 2}) {
    ASSERT_EQ(platform::SocketSend(pairs[which].b.get(), "x", 1), 1);
    ASSERT_EQ(platform::WaitForEntries(entries, 10000), 1) << which;
    for (std::size_t i = 0; i < kSockets; ++i) EXPECT_EQ(entries[i].ready, i == which) << which << " " << i;
    char byte = 0;
    ASSERT_EQ(platform::SocketRecv(pairs[which].a.get(), &byte, 1, false), 1);
  }
  EXPECT_EQ(platform::WaitForEntries(entries, 20), 0);
}

TEST(ScopedCancelWatch, NestedWatchesComeBackInOrder) {
  std::thread([] {
    EXPECT_FALSE(platform::CancelWatchInstalled());
    {
      platform::ScopedCancelWatch outer({7, 8});
      {
        platform::ScopedCancelWatch inner(platform::kNoCancel);
        EXPECT_TRUE(platform::CancelWatchInstalled());
        EXPECT_EQ(platform::CurrentCancelWatch().stop, -1);
      }
      EXPECT_EQ(platform::CurrentCancelWatch().stop, 7);
      EXPECT_EQ(platform::CurrentCancelWatch().peerSocket, 8);
    }
    EXPECT_FALSE(platform::CancelWatchInstalled());
  }).join();
}

#ifndef NDEBUG
TEST(ScopedCancelWatchDeathTest, WaitWithNoWatchIsReportedInDebugBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SocketPair pair;
  EXPECT_DEATH(std::thread([&] { platform::WaitReady(pair.a.get(), platform::WaitFor::kReadable, Deadline(10)); }).join(),
               "no cancel watch installed");
}
#endif

// A descriptor limit is POSIX's own: a Windows process has no such limit to run into.
#ifndef _WIN32
TEST(Event, WithNoDescriptorLeftIsInvalidAndNeverBlocks) {
  std::unique_ptr<platform::Event> event;
  {
    testing_support::NoDescriptorsLeft exhausted;
    event = std::make_unique<platform::Event>();
  }
  EXPECT_FALSE(event->valid());
  EXPECT_EQ(platform::GetLastError(), platform::kErrorTooManyOpenFiles);
  event->Set();
  EXPECT_FALSE(event->IsSet());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(event->Wait(-1));  // would have blocked for ever
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidHandle);
}
#endif

TEST(Event, SetStaysSetForEveryWaiterUntilReset) {
  platform::Event event;
  ASSERT_TRUE(event.valid());
  EXPECT_FALSE(event.Wait(10));
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { woke += event.Wait(5000) ? 1 : 0; });
  event.Set();
  event.Set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 3);
  EXPECT_TRUE(event.IsSet());
  event.Reset();
  EXPECT_FALSE(event.IsSet());
}

}  // namespace

// A thread waiting in a blocking read of a socket offered to the event wakes when the event is
// set; once set, the event takes no more sockets, and a forgotten socket is left alone.
TEST(Event, SetEndsTheReadsOfOfferedSockets) {
  platform::UniqueFd reading;
  platform::UniqueFd page;
  ASSERT_TRUE(platform::CreateSocketPair(reading, page));
  platform::UniqueFd forgotten;
  platform::UniqueFd forgottenPage;
  ASSERT_TRUE(platform::CreateSocketPair(forgotten, forgottenPage));
  platform::Event stop;
  ASSERT_TRUE(stop.EndReadsOnSet(reading.get()));
  ASSERT_TRUE(stop.EndReadsOnSet(forgotten.get()));
  stop.ForgetReads(forgotten.get());

  std::atomic<long> got{-2};
  std::thread reader([&] {
    char byte = 0;
    got = platform::SocketRecvWaiting(reading.get(), &byte, 1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(got.load(), -2);  // still waiting
  stop.Set();
  reader.join();
  EXPECT_EQ(got.load(), 0);  // ended as if the page had closed
  EXPECT_FALSE(stop.EndReadsOnSet(page.get()));

  // The forgotten socket still reads what its page sends.
  ASSERT_EQ(platform::SocketSend(forgottenPage.get(), "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(platform::SocketRecvWaiting(forgotten.get(), &byte, 1), 1);
}
