#include "platform/base/debug_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/environment.h"
#include "platform/base/fd.h"
#include "platform/base/generation_cache.h"

namespace platform {

namespace {

constexpr const char* kTargetVariable = "QUILLON_DEBUG_OUTPUT";

// The output the environment names; empty for none. Some requests write to it on every pass, so
// each thread keeps its own copy and reads the variable again only after the environment changed
// (SetEnvironmentVariable).
const std::string& Target() {
  thread_local GenerationCache<std::string> target;
  return target.Get(EnvironmentGeneration(), [] {
    const char* value = std::getenv(kTargetVariable);
    return std::string(value != nullptr ? value : "");
  });
}

// The target for the crash handlers, copied at their installation: a signal handler may not
// allocate, and it may run on a thread that never read the variable.
char g_crashTarget[4096];

// Raw system calls only, so that the crash handlers can write through it.
void WriteToTarget(const char* target, std::string_view text) {
  if (*target == '\0') return;
  if (std::strcmp(target, "stderr") == 0) {
    WriteAll(STDERR_FILENO, text.data(), text.size());
    return;
  }
  // Opened for appending on every call, so that each text lands whole at the end even when
  // several threads or processes write at once.
  UniqueFd fd(::open(target, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (fd) WriteAll(fd.get(), text.data(), text.size());
}

}  // namespace

bool DebugOutputWanted() { return !Target().empty(); }

void OutputDebugString(std::string_view text) { WriteToTarget(Target().c_str(), text); }

void PrepareDebugOutputForCrash() {
  const std::string& target = Target();
  // A target too long for the copy is no target at the crash, rather than another file.
  const bool fits = target.size() < sizeof g_crashTarget;
  const std::size_t length = fits ? target.size() : 0;
  std::memcpy(g_crashTarget, target.data(), length);
  g_crashTarget[length] = '\0';
}

void OutputDebugStringAtCrash(std::string_view text) { WriteToTarget(g_crashTarget, text); }

}  // namespace platform
