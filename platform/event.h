// A manual-reset event: once set it stays set until reset, so every waiter sees it. It has a
// descriptor that becomes readable when set, so it can be waited for together with sockets
// (poll). Thread-safe.
#pragma once

#include "platform/fd.h"

namespace platform {

class Event {
 public:
  // Not set. When the system gives no descriptor (descriptors exhausted), the event is not
  // valid(): the last error tells why, Set and Reset do nothing and Wait returns false at once
  // (with 6, invalid handle), so that nobody waits for ever on an event that cannot fire. Makers
  // check valid() and fail clearly.
  Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool valid() const { return static_cast<bool>(m_fd); }
  void Set();
  void Reset();
  bool IsSet() const;
  // Waits up to timeoutMs (-1: no limit). Returns true when the event is set.
  bool Wait(int timeoutMs) const;
  // Readable while the event is set; for poll together with other descriptors.
  int fd() const { return m_fd.get(); }

 private:
  UniqueFd m_fd;
};

}  // namespace platform
