#include "platform/net/socket_owner.h"

#include "platform/win/tcp_table.h"
#include "platform/win/user_sid.h"

namespace platform {

// The table names the owning process of the client end: its user is the owner, and its id, in
// place of the inode that Windows does not have, leads the session lookup to that process. A row
// without an owner (id 0) or a process whose user cannot be read gives none.
std::optional<SocketOwner> FindLoopbackPeerOwner(NativeHandle acceptedSocketFd) {
  const std::optional<DWORD> pid = win::LoopbackClientProcess(acceptedSocketFd);
  if (!pid || *pid == 0) return std::nullopt;
  const std::optional<std::uint32_t> uid = win::UserIdOfProcess(*pid);
  if (!uid) return std::nullopt;
  return SocketOwner{*uid, *pid};
}

std::optional<SocketOwner> FindLoopbackPeerOwnerInProcNet(NativeHandle /*acceptedSocketFd*/) { return std::nullopt; }

}  // namespace platform
