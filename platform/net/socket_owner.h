// Who is on the other end of a loopback TCP connection. Both ends of a connection to 127.0.0.1 (or
// ::1) live on this machine, so the client's socket can be found in the kernel's socket table by
// its address pair and its owner read from there.
//
// Thread-safe: no state is kept between calls.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/base/native_handle.h"

namespace platform {

struct SocketOwner {
  std::uint32_t uid = 0;    // the user that created the client socket
  // Its inode: /proc/<pid>/fd/<n> of a process holding it reads socket:[inode]. Windows has no
  // socket inodes: there it is the id of the process that owns the socket.
  std::uint64_t inode = 0;
};

// The owner of the other end of an accepted TCP connection on the loopback interface: the
// client socket with the swapped address pair, found by NETLINK_SOCK_DIAG inet_diag, else
// /proc/net/tcp and tcp6. nullopt when it cannot be found (not loopback, gone, no right).
std::optional<SocketOwner> FindLoopbackPeerOwner(NativeHandle acceptedSocket);

// The same lookup through /proc/net/tcp and tcp6 only (the fallback, exposed for its tests).
std::optional<SocketOwner> FindLoopbackPeerOwnerInProcNet(NativeHandle acceptedSocket);

}  // namespace platform
