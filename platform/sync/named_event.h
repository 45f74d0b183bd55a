// Events known by a name inside this process (CreateEventA with a name): every opener of a name
// gets the same event while anyone holds it; the last holder's release ends it. Nothing outside
// the process sees these names. Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "platform/sync/event.h"

namespace platform {

// The event named `name`, made (not set) when nobody holds one of that name. The last error is
// 183 (already exists) when an existing event was handed back, else 0. nullptr, with the last
// error set, when no event can be made.
std::shared_ptr<Event> OpenNamedEvent(const std::string& name);

}  // namespace platform
