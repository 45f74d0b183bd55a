#include "platform/debug_output.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/fd.h"

namespace platform {

bool DebugOutputWanted() {
  const char* target = std::getenv("QUILLON_DEBUG_OUTPUT");
  return target != nullptr && *target != '\0';
}

void OutputDebugString(std::string_view text) {
  const char* target = std::getenv("QUILLON_DEBUG_OUTPUT");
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
