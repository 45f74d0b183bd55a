// Inside the Windows backend only: the process that owns the client end of an accepted loopback
// connection, from the machine's table of TCP connections.
#pragma once

#include "platform/win/native_win.h"

#include <optional>

namespace platform::win {

// The owning process id of the row whose local address and port are the accepted socket's
// remote ones and whose remote ones are its local ones (0 when the table names no owner, as it
// does for a socket whose process it cannot tell). nullopt when the socket is not IPv4 or no row
// matches.
std::optional<DWORD> LoopbackClientProcess(NativeHandle acceptedSocket);

}  // namespace platform::win
