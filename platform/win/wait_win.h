// Inside the Windows backend only: one wait over sockets and kernel objects. A socket is watched
// through its network events, any other handle (events, processes) as a signalled object.
#pragma once

#include <span>

#include "platform/base/native_handle.h"

namespace platform::win {

// What an item waits for. kHangUp is the peer's close of a socket only: data does not end it.
enum class Want { kReadable, kWritable, kHangUp };

struct WaitItem {
  NativeHandle handle = kInvalidHandle;  // an invalid handle is skipped, never ready
  Want want = Want::kReadable;
  bool ready = false;
};

// Waits until an item is ready or timeoutMs (-1: no limit) passes, marking the ready ones. The
// number of ready items, 0 on time-out, -1 on failure (last error set).
int WaitItems(std::span<WaitItem> items, int timeoutMs);

// The event whose set ends the waiting receives of `socket` (Event::EndReadsOnSet), or
// kInvalidHandle. A receive blocked in the system is not reliably woken by a shutdown of its
// socket from another thread, so the waiting receive waits for this event beside the socket.
NativeHandle ReadStopOf(NativeHandle socket);

}  // namespace platform::win
