// Installs Rootplant's crash filter as the program does, then fails the way its argument names:
// segv, abort, terminate (an exception nothing catches), overflow (the stack), ill, fpe;
// threads (two started threads fault at the same moment), thread-overflow (a started thread
// overflows its stack). For the crash writer's end-to-end tests.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>
#include <sys/resource.h>

#include "certtool/crash_dump.h"

namespace {

volatile int g_sink = 0;

// The faults are the test's point: sanitizer builds must not catch them before the signal does.
#define PROBE_FAULT __attribute__((noinline, no_sanitize("address", "undefined", "thread")))

// Read at run time, so that the compiler cannot see the null pointer and drop the store.
volatile std::uintptr_t g_nowhere = 0;

PROBE_FAULT void StoreThroughNull() { *reinterpret_cast<volatile int*>(g_nowhere) = 1; }

PROBE_FAULT void DivideByZero() {
  volatile int dividend = 7;
  volatile int zero = 0;
  g_sink = dividend / zero;
}

PROBE_FAULT int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return g_sink >= 0 ? Recurse(depth + 1) + frame[0] : 0;
}

// Each thread prepares itself as the program's threads do, then all fault together.
void FaultInThreads(int count, void (*fault)()) {
  std::latch ready(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&ready, fault] {
      platform::PrepareThreadForCrash();
      ready.arrive_and_wait();
      fault();
    });
  }
  for (auto& thread : threads) thread.join();
}

void Overflow() { g_sink = Recurse(0); }

}  // namespace

int main(int argc, char** argv) {
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);  // the default handling must not leave core files behind
  platform::SetUnhandledCrashFilter(RootplantCrashFilter);
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "segv") == 0) {
    StoreThroughNull();
  } else if (std::strcmp(mode, "abort") == 0) {
    std::abort();
  } else if (std::strcmp(mode, "terminate") == 0) {
    throw std::runtime_error("nothing catches this");
  } else if (std::strcmp(mode, "overflow") == 0) {
    g_sink = Recurse(0);
  } else if (std::strcmp(mode, "ill") == 0) {
    __builtin_trap();
  } else if (std::strcmp(mode, "fpe") == 0) {
    DivideByZero();
  } else if (std::strcmp(mode, "threads") == 0) {
    FaultInThreads(2, StoreThroughNull);
  } else if (std::strcmp(mode, "thread-overflow") == 0) {
    FaultInThreads(1, Overflow);
  }
  return 3;
}
