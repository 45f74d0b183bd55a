// The C++ threads of the POSIX-threads runtime, linked statically into the program: threads,
// mutexes, condition variables, futures and thread-local storage work without any runtime DLL.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(Threads, MutexKeepsACountWhole) {
  // 8 threads of 20000 rounds must leave exactly 160000; an increment lost to a race would leave
  // less.
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::mutex mutex;
  long count = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<std::mutex> lock(mutex);
        ++count;
      }
    });
  }
  // The joins come before the read of count, so the check needs no lock.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(count, static_cast<long>(kThreads) * kRounds);
}

TEST(Threads, ConditionVariableHandsOver) {
  std::mutex mutex;
  std::condition_variable ready;
  int stage = 0;
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a notification sent before this thread waits: it finds stage already 1
    // and goes on.
    ready.wait(lock, [&] { return stage == 1; });
    stage = 2;
    ready.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    stage = 1;
    ready.notify_all();
    // The wait gives up the mutex, without which the worker could never set stage to 2.
    ready.wait(lock, [&] { return stage == 2; });
  }
  worker.join();
  EXPECT_EQ(stage, 2);
}

TEST(Threads, FutureCarriesResultAndException) {
  // The async policy forces a separate thread; the default policy might run the function inside
  // get().
  auto value = std::async(std::launch::async, [] { return 42; });
  EXPECT_EQ(value.get(), 42);
  auto failure = std::async(std::launch::async, []() -> int { throw std::runtime_error("x"); });
  EXPECT_THROW(failure.get(), std::runtime_error);
}

thread_local int tls_value = 1;

TEST(Threads, ThreadLocalIsPerThread) {
  tls_value = 5;
  std::atomic<int> seen{0};
  std::thread other([&] {
    // The other thread reads its own fresh copy, 1 rather than 5, and its 9 leaves the main
    // thread's copy alone.
    seen = tls_value;
    tls_value = 9;
  });
  other.join();
  EXPECT_EQ(seen.load(), 1);
  EXPECT_EQ(tls_value, 5);
}

}  // namespace
