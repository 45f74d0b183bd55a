// Waiting for several handles at once: sockets, events, pipe ends, processes.
//
// An entry is ready when its handle is readable (data, end of stream, an error; a set event; an
// ended process) or, for sockets, writable. On POSIX this is poll(); on Windows, events and
// processes are waited for as signalled objects and sockets through their network events, so an
// entry names only what both can tell: readable or writable. These waits do not watch the
// thread's cancel watch; platform/sync/cancel.h has the ones that do.
#pragma once

#include <cstdint>
#include <span>

#include "platform/base/native_handle.h"

namespace platform {

enum class WaitFor : std::uint8_t { kReadable, kWritable };

struct WaitEntry {
  NativeHandle handle = kInvalidHandle;  // an invalid handle is skipped, never ready
  WaitFor what = WaitFor::kReadable;
  bool ready = false;  // set by the wait
};

inline constexpr int kWaitTimedOut = -2;
inline constexpr int kWaitFailed = -1;

// Waits until one of `entries` is ready and returns the index of the first ready one (in order),
// kWaitTimedOut after timeoutMs (-1: no limit), or kWaitFailed (last error set, in the Windows
// Sockets vocabulary). Interrupted waits continue with the time left.
int WaitForAny(std::span<const WaitEntry> entries, int timeoutMs);

// The same, marking every ready entry: the number of ready entries (> 0), 0 on time-out, or
// kWaitFailed (last error set, in the Windows Sockets vocabulary).
int WaitForEntries(std::span<WaitEntry> entries, int timeoutMs);

}  // namespace platform
