/*
 * Changes the environment through the C library and counts each attempt, failed ones included.
 */
#include "platform/base/environment.h"

#include <cstdlib>

#include "platform/base/generation_cache.h"

namespace platform {
namespace {
GenerationCounter g_generation;
}  // namespace

bool SetEnvironmentVariable(const char* name, const char* value) {
  const bool ok = value != nullptr ? ::setenv(name, value, 1) == 0 : ::unsetenv(name) == 0;
  // Advanced after the change, so that a re-read prompted by the new count finds the new value.
  g_generation.Advance();
  return ok;
}

std::uint64_t EnvironmentGeneration() { return g_generation.Current(); }

}  // namespace platform
