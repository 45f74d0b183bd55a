/*
 * Remembers for each thread which request's account is charged, and lets a holder return to that
 * account exactly what it took.
 */
#include "protocol/request_memory.h"

namespace {
thread_local RequestMemory* t_current = nullptr;
}  // namespace

RequestMemory* CurrentRequestMemory() { return t_current; }

ScopedRequestMemory::ScopedRequestMemory(RequestMemory* memory) : m_previous(t_current) { t_current = memory; }
ScopedRequestMemory::~ScopedRequestMemory() { t_current = m_previous; }

bool HeldRequestBytes::Take(std::size_t bytes) {
  RequestMemory* memory = CurrentRequestMemory();
  if (memory == nullptr || bytes == 0) return true;
  // A holder tracks one account only, so bytes taken from another go back first.
  if (m_memory != nullptr && m_memory != memory) Reset();
  // A refusal leaves m_bytes alone: bytes taken earlier from this same account stay held until
  // Reset.
  if (!memory->Take(bytes)) return false;
  m_memory = memory;
  m_bytes += bytes;
  return true;
}

void HeldRequestBytes::Reset() {
  if (m_memory != nullptr && m_bytes > 0) m_memory->Give(m_bytes);
  m_memory = nullptr;
  m_bytes = 0;
}
