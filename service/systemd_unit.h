// The systemd unit that defines the service where systemd is the service manager: how the service
// runs (readiness reported over NOTIFY_SOCKET, its environment, a restart when it fails, a start
// at boot) is the service's own knowledge; the platform layer only writes the file and tells the
// manager.
#pragma once

#include <string>

#include "platform/service/service_manager.h"

// The unit for `definition`'s description and program path: the program path quoted, the
// description, Type=notify, QUILLON_SERVICE=1 and AppData=/var/lib in its environment,
// Restart=on-failure, WantedBy=multi-user.target. Empty when the definition cannot be written
// into a unit (a path that is not absolute, a control character in a field).
std::string RenderSystemdUnit(const platform::ServiceDefinition& definition);
