#include "platform/base/descriptor_limit.h"

namespace platform {

// Windows has no per-process limit on handles to raise: the connection caps decide alone. The
// answer is the largest count a limit could name, so that callers see no failure.
long RaiseDescriptorLimit() { return 0x7FFFFFFF; }

}  // namespace platform
