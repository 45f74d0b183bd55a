#include "platform/win/native_win.h"

#include <iphlpapi.h>

#include "platform/net/socket_owner.h"
#include "platform/win/user_sid.h"

#include <vector>

namespace platform {
namespace {

// The machine's IPv4 TCP connections with their owning process ids. The table may grow between
// the size query and the read: asked again a few times.
bool ReadTcpTable(std::vector<unsigned char>& buffer) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    ULONG size = static_cast<ULONG>(buffer.size());
    const DWORD r = ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET,
                                          TCP_TABLE_OWNER_PID_ALL, 0);
    if (r == NO_ERROR) return true;
    if (r != ERROR_INSUFFICIENT_BUFFER) return false;
    buffer.resize(size);
  }
  return false;
}

}  // namespace

// The client end of an accepted loopback connection is the row whose local address and port are
// the accepted socket's remote ones and whose remote ones are its local ones. The table names the
// owning process: its user is the owner, and its id, in place of the inode that Windows does not
// have, leads the session lookup to that process. A row without an owner (id 0, as the table
// shows a socket whose process it cannot tell) or a process whose user cannot be read gives none.
std::optional<SocketOwner> FindLoopbackPeerOwner(NativeHandle acceptedSocketFd) {
  sockaddr_in local{};
  sockaddr_in remote{};
  int localLen = sizeof local;
  int remoteLen = sizeof remote;
  const SOCKET s = win::ToSocket(acceptedSocketFd);
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      ::getpeername(s, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0 || local.sin_family != AF_INET) {
    return std::nullopt;
  }
  std::vector<unsigned char> buffer;
  if (!ReadTcpTable(buffer)) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (row.dwLocalAddr == remote.sin_addr.s_addr && static_cast<u_short>(row.dwLocalPort) == remote.sin_port &&
        row.dwRemoteAddr == local.sin_addr.s_addr && static_cast<u_short>(row.dwRemotePort) == local.sin_port) {
      if (row.dwOwningPid == 0) return std::nullopt;
      const std::optional<std::uint32_t> uid = win::UserIdOfProcess(row.dwOwningPid);
      if (!uid) return std::nullopt;
      return SocketOwner{*uid, row.dwOwningPid};
    }
  }
  return std::nullopt;
}

std::optional<SocketOwner> FindLoopbackPeerOwnerInProcNet(NativeHandle /*acceptedSocketFd*/) { return std::nullopt; }

}  // namespace platform
