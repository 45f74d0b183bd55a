// Rootplant's crash filter installed as the program installs it, then a fault: the test build
// that the crash tests run (rootplant.exe itself has no way to be made to fault).
//   rootplant_crashtest segv        a store through a null pointer
//   rootplant_crashtest terminate   an exception nothing catches
//   rootplant_crashtest threads     two started threads fault at once
#include <cstdint>
#include <cstring>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "certtool/crash_dump.h"

namespace {

volatile std::uintptr_t g_nowhere = 0;  // read at run time, so the store is not dropped

__attribute__((noinline)) void StoreThroughNull() { *reinterpret_cast<volatile int*>(g_nowhere) = 1; }

void FaultInThreads(int count) {
  std::latch ready(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&ready] {
      platform::PrepareThreadForCrash();
      ready.arrive_and_wait();
      StoreThroughNull();
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace

int main(int argc, char** argv) {
  platform::SetUnhandledCrashFilter(RootplantCrashFilter);
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "segv") == 0) StoreThroughNull();
  if (std::strcmp(mode, "terminate") == 0) throw std::runtime_error("nothing catches this");
  if (std::strcmp(mode, "threads") == 0) FaultInThreads(2);
  return 3;
}
