// Polling for a condition that another thread or process brings about: a guard against a hang,
// never a check of how long it took.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// Asks `done` every 10 ms for up to `limitMs`; true as soon as it holds.
template <typename Condition>
bool WaitUntil(Condition done, int limitMs = 5000) {
  for (int waited = 0; waited < limitMs; waited += 10) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace testing_support
