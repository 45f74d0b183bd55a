/*
 * Finds the process at the other end of an accepted connection by reading the system's IPv4 TCP
 * table and looking for the row that mirrors the socket. Both ends of a loopback connection have a
 * row, and in the client's the local and remote sides are swapped.
 */
#include "platform/win/tcp_table.h"

#include <iphlpapi.h>

#include <vector>

namespace platform::win {
namespace {

// The machine's IPv4 TCP connections with their owning process ids. The table may grow between
// the size query and the read: asked again a few times.
bool ReadTcpTable(std::vector<unsigned char>& buffer) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    // On the first pass the buffer is empty, so the call only reports the bytes it needs; the
    // resize below supplies them for the next pass.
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

std::optional<DWORD> LoopbackClientProcess(NativeHandle acceptedSocket) {
  sockaddr_in local{};
  sockaddr_in remote{};
  int localLen = sizeof local;
  int remoteLen = sizeof remote;
  const SOCKET s = ToSocket(acceptedSocket);
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      ::getpeername(s, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0 || local.sin_family != AF_INET) {
    return std::nullopt;
  }
  std::vector<unsigned char> buffer;
  if (!ReadTcpTable(buffer)) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    // Both sides are in network byte order and compare unconverted. The cast drops the upper half
    // of the port field, which may hold garbage.
    if (row.dwLocalAddr == remote.sin_addr.s_addr && static_cast<u_short>(row.dwLocalPort) == remote.sin_port &&
        row.dwRemoteAddr == local.sin_addr.s_addr && static_cast<u_short>(row.dwRemotePort) == local.sin_port) {
      return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

}  // namespace platform::win
