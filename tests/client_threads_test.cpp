// The client threads: a thread whose session has ended takes the next session; threads that wait
// too long, or beyond the number kept, end; JoinAll waits for running sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "platform/base/thread_id.h"
#include "support/wait_until.h"
#include "websocket/client_threads.h"

namespace {

using namespace std::chrono_literals;

int ThreadId() { return static_cast<int>(platform::CurrentThreadId()); }

using testing_support::WaitUntil;

// A body that blocks until released, and tells which thread ran it.
class Gate {
 public:
  std::function<void()> Body(std::atomic<int>& ranOn, std::atomic<int>& finished) {
    return [this, &ranOn, &finished] {
      ranOn = ThreadId();
      m_open.wait();
      ++finished;
    };
  }
  void Open() { m_promise.set_value(); }

 private:
  std::promise<void> m_promise;
  std::shared_future<void> m_open = m_promise.get_future().share();
};

TEST(ClientThreads, SessionsOneAfterAnotherShareOneThread) {
  ClientThreads threads;
  std::set<int> ids;
  for (int i = 0; i < 5; ++i) {
    std::promise<int> ran;
    ASSERT_TRUE(threads.Run([&ran] { ran.set_value(ThreadId()); }));
    ids.insert(ran.get_future().get());
    ASSERT_TRUE(WaitUntil([&] { return threads.IdleCountForTesting() == 1; }));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(threads.ThreadCountForTesting(), 1u);
}

TEST(ClientThreads, SessionsAtOnceGetThreadsOfTheirOwnAndTheKeptOnesEnd) {
  ClientThreads threads;
  const std::size_t n = ClientThreads::kMaxIdle + 6;
  Gate gate;
  std::vector<std::atomic<int>> ranOn(n);
  std::atomic<int> finished{0};
  for (auto& r : ranOn) ASSERT_TRUE(threads.Run(gate.Body(r, finished)));
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& r : ranOn) {
      if (r == 0) return false;
    }
    return true;
  }));
  std::set<int> ids;
  for (auto& r : ranOn) ids.insert(r);
  EXPECT_EQ(ids.size(), n);
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return finished == static_cast<int>(n); }));
  // Beyond the kept number, a thread ends with its session.
  EXPECT_TRUE(WaitUntil([&] { return threads.ThreadCountForTesting() == ClientThreads::kMaxIdle; }));
  EXPECT_EQ(threads.IdleCountForTesting(), ClientThreads::kMaxIdle);
}

TEST(ClientThreads, AWaitingThreadEndsAfterTheIdleWait) {
  ClientThreads threads;
  threads.SetIdleWaitForTesting(50ms);
  std::promise<void> ran;
  ASSERT_TRUE(threads.Run([&ran] { ran.set_value(); }));
  ran.get_future().wait();
  EXPECT_TRUE(WaitUntil([&] { return threads.ThreadCountForTesting() == 0; }));
  // A session after that gets a new thread.
  std::promise<void> again;
  ASSERT_TRUE(threads.Run([&again] { again.set_value(); }));
  EXPECT_EQ(again.get_future().wait_for(5s), std::future_status::ready);
}

TEST(ClientThreads, JoinAllWaitsForRunningSessionsAndEndsEveryThread) {
  ClientThreads threads;
  std::atomic<bool> sessionEnded{false};
  std::promise<void> started;
  ASSERT_TRUE(threads.Run([&] {
    started.set_value();
    std::this_thread::sleep_for(100ms);
    sessionEnded = true;
  }));
  std::promise<void> quick;
  ASSERT_TRUE(threads.Run([&quick] { quick.set_value(); }));
  started.get_future().wait();
  quick.get_future().wait();
  threads.JoinAll();
  EXPECT_TRUE(sessionEnded);
  EXPECT_EQ(threads.ThreadCountForTesting(), 0u);
  EXPECT_EQ(threads.IdleCountForTesting(), 0u);
  // The threads can be had again afterwards.
  std::promise<void> after;
  ASSERT_TRUE(threads.Run([&after] { after.set_value(); }));
  EXPECT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
