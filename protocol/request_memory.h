// What one page request holds in the service while it is dispatched, counted against its user's
// budget as it really is. The client session installs the account of the request it hands to the
// dispatcher for the length of that call (on its own thread); the code below it gives memory back
// as soon as the request's next form no longer needs it.
#pragma once

#include <cstddef>

class RequestMemory {
 public:
  virtual ~RequestMemory() = default;
  // Counts `bytes` more held for the request; false (nothing counted) when the user has no room.
  virtual bool Take(std::size_t bytes) = 0;
  virtual void Give(std::size_t bytes) = 0;
  // The request's text has been handed on (written to the agent) and nothing reads it again: the
  // text is freed (it reads as empty from now on) and its bytes go back to the budget.
  virtual void ReleaseText() = 0;
};

// The account installed on this thread, or null (tests, agent programs, tools).
RequestMemory* CurrentRequestMemory();

// Installs `memory` for this thread for the scope's lifetime (the previous one returns after).
class ScopedRequestMemory {
 public:
  explicit ScopedRequestMemory(RequestMemory* memory);
  ~ScopedRequestMemory();
  ScopedRequestMemory(const ScopedRequestMemory&) = delete;
  ScopedRequestMemory& operator=(const ScopedRequestMemory&) = delete;

 private:
  RequestMemory* m_previous;
};

// Bytes counted for a request that go back when this goes. Null account: counts nothing.
class HeldRequestBytes {
 public:
  HeldRequestBytes() = default;
  ~HeldRequestBytes() { Reset(); }
  HeldRequestBytes(const HeldRequestBytes&) = delete;
  HeldRequestBytes& operator=(const HeldRequestBytes&) = delete;
  // False when the user has no room for them (nothing is then held).
  bool Take(std::size_t bytes);
  void Reset();

 private:
  RequestMemory* m_memory = nullptr;
  std::size_t m_bytes = 0;
};

// After a request has been written to its agent: frees its text when a session dispatches it (an
// agent reads nothing of the request after the write).
inline void ReleaseRequestText() {
  if (RequestMemory* memory = CurrentRequestMemory()) memory->ReleaseText();
}
