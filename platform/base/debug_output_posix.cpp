#include "platform/base/debug_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/base/environment.h"
#include "platform/base/fd.h"

namespace platform {

namespace {

// The output the environment names, or null. Some requests write to it on every pass, so each
// thread looks the variable up again only after the environment changed (SetEnvironmentVariable).
// Nothing here allocates or locks: the crash handlers write through it.
const char* Target() {
  thread_local const char* target = nullptr;
  thread_local std::uint64_t readAt = 0;
  thread_local bool read = false;
  const std::uint64_t generation = EnvironmentGeneration();
  if (!read || readAt != generation) {
    target = std::getenv("QUILLON_DEBUG_OUTPUT");
    readAt = generation;
    read = true;
  }
  return target;
}

}  // namespace

bool DebugOutputWanted() {
  const char* target = Target();
  return target != nullptr && *target != '\0';
}

void OutputDebugString(std::string_view text) {
  const char* target = Target();
  if (target == nullptr || *target == '\0') return;
  if (std::strcmp(target, "stderr") == 0) {
    WriteAll(STDERR_FILENO, text.data(), text.size());
    return;
  }
  // Opened for appending on every call, so that each text lands whole at the end even when
  // several threads or processes write at once.
  UniqueFd fd(::open(target, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (fd) WriteAll(fd.get(), text.data(), text.size());
}

}  // namespace platform
