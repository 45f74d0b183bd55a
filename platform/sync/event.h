// A manual-reset event: once set it stays set until reset, so every waiter sees it. It has a
// handle that is ready (readable) while it is set, so it can be waited for together with sockets
// (platform/sync/wait.h). Thread-safe.
#pragma once

#include <mutex>
#include <vector>

#include "platform/base/fd.h"
#include "platform/base/native_handle.h"

namespace platform {

class Event {
 public:
  // Not set. When the system gives no descriptor (descriptors exhausted), the event is not
  // valid(): the last error tells why, Set and Reset do nothing and Wait returns false at once
  // (with 6, invalid handle), so that nobody waits for ever on an event that cannot fire. Makers
  // check valid() and fail clearly.
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool valid() const { return static_cast<bool>(m_fd); }
  void Set();
  void Reset();
  bool IsSet() const;
  // Waits up to timeoutMs (-1: no limit). Returns true when the event is set.
  bool Wait(int timeoutMs) const;
  // Ready while the event is set; for waits together with other handles.
  NativeHandle handle() const { return m_fd.get(); }

  // For a thread that waits in a blocking read of a socket instead of a poll that includes this
  // event: Set shuts the socket down for reading, which ends the read (SocketRecvWaiting answers 0,
  // as for a closed peer). False when the event is set already (the read must not start). The
  // socket is forgotten before it is closed.
  bool EndReadsOnSet(NativeHandle socket);
  void ForgetReads(NativeHandle socket);

 private:
  UniqueFd m_fd;
  std::mutex m_readersLock;
  std::vector<NativeHandle> m_readSockets;
};

}  // namespace platform
