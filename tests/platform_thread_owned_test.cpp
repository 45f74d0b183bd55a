// A thread's own value: one per thread, made at first use, destroyed once when the thread ends
// (after the thread is done with it), including values whose destructors free memory of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/thread_owned.h"

namespace {

std::atomic<int> g_made{0};
std::atomic<int> g_destroyed{0};

struct Counted {
  Counted() { ++g_made; }
  ~Counted() {
    // Reads its own heap memory: a destructor run on freed storage shows here (and under the
    // address checker).
    if (text == std::string(100, 'x')) ++g_destroyed;
  }
  std::string text = std::string(100, 'x');
  std::shared_ptr<int> shared = std::make_shared<int>(7);
};

struct OtherTag {};

TEST(ThreadOwned, OnePerThreadAndEachDestroyedWhenItsThreadEnds) {
  g_made = 0;
  g_destroyed = 0;
  constexpr int kThreads = 16;
  std::vector<Counted*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&seen, i] {
      Counted& first = platform::ThreadOwned<Counted>();
      EXPECT_EQ(&first, &platform::ThreadOwned<Counted>());  // the same value on every use
      Counted& other = platform::ThreadOwned<Counted, OtherTag>();  // another tag, another value
      EXPECT_NE(&first, &other);
      seen[i] = &first;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_made.load(), 2 * kThreads);
  EXPECT_EQ(g_destroyed.load(), 2 * kThreads);
}

TEST(ThreadOwned, ThreadsDoNotShareTheirValues) {
  Counted* mine = &platform::ThreadOwned<Counted>();
  Counted* theirs = nullptr;
  std::thread([&] { theirs = &platform::ThreadOwned<Counted>(); }).join();
  EXPECT_NE(mine, theirs);
  EXPECT_EQ(mine->text, std::string(100, 'x'));
}

}  // namespace
