// How the process's heap hands memory back to the system.
#pragma once

#include <cstddef>

namespace platform {

// Keeps up to `bytes` of freed memory in the heap for reuse instead of returning it to the system
// at once, and serves requests up to that size from the heap. A relayed message passes through
// several buffers of its own size; returned at every free, each request would fault the same
// pages in again (see bench/README.md for the cost). Call at start-up.
// Returns false when the allocator takes no such setting.
bool KeepFreedHeapForReuse(std::size_t bytes);

// What the service and the agents keep: enough for a few large messages in flight per thread's
// heap, small beside the memory the connections themselves hold.
constexpr std::size_t kKeptHeapBytes = 4 * 1024 * 1024;

}  // namespace platform
