#include "platform/debug_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/environment.h"
#include "platform/fd.h"

namespace platform {

namespace {

// The output the environment names. Some requests write to it on every pass, so each thread looks
// the variable up again only after the environment changed (SetEnvironmentVariable).
const std::string& Target() {
  thread_local std::string target;
  thread_local std::optional<std::uint64_t> readAt;
  const std::uint64_t generation = EnvironmentGeneration();
  if (readAt != generation) {
    const char* named = std::getenv("QUILLON_DEBUG_OUTPUT");
    target = named != nullptr ? named : "";
    readAt = generation;
  }
  return target;
}

}  // namespace

bool DebugOutputWanted() { return !Target().empty(); }

void OutputDebugString(std::string_view text) {
  const std::string& target = Target();
  if (target.empty()) return;
  if (target == "stderr") {
    WriteAll(STDERR_FILENO, text.data(), text.size());
    return;
  }
  // Opened for appending on every call, so that each text lands whole at the end even when
  // several threads or processes write at once.
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (fd) WriteAll(fd.get(), text.data(), text.size());
}

}  // namespace platform
