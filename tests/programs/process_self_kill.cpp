// Started by the process tests under a name no other process bears: asks to end the first other
// process of its own name, sparing nobody, and exits with the result (0: none qualified, so it
// did not choose itself).
#include "platform/process/process.h"
#include "process/process_lookup.h"

int main() {
  return KillOtherProcessByName(platform::ProcessExecutableName(platform::CurrentProcessId()), 0);
}
