// The number of descriptors the process may hold.
#pragma once

namespace platform {

// Raises the soft limit on open descriptors to the hard limit, so that the service's connection
// caps, not the system's default, decide when a connection is refused. Returns the new limit, or
// -1 when it cannot be read or changed.
long RaiseDescriptorLimit();

}  // namespace platform
