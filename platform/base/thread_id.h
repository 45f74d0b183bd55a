// The system's number for the calling thread, as the log and the debugger show it (the kernel's
// thread id on Linux, GetCurrentThreadId on Windows); unique among the threads running now.
#pragma once

#include <cstdint>

namespace platform {

std::uint32_t CurrentThreadId();

}  // namespace platform
