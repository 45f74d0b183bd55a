// A stand-in for the owner lookup of a loopback connection, linked only into the test build of
// the service that runs under Wine (quillon_wine_owner.exe), in place of the real one. Wine's table
// of TCP connections names no owning process (every row shows id 0, checked by the process tests),
// so the real lookup finds no user there and the service, rightly, starts nothing. This one finds
// the row the same way and, where it names no owner, takes the test's browser stand-in
// (page_relay.exe, through which the test's pages connect) as the owner. The user, session,
// token and process creation that follow are the real ones.
#include "platform/win/native_win.h"

#include <tlhelp32.h>

#include <cstring>

#include "platform/net/socket_owner.h"
#include "platform/win/tcp_table.h"
#include "platform/win/user_sid.h"

namespace platform {
namespace {

DWORD RelayProcessId() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  DWORD pid = 0;
  for (BOOL more = ::Process32First(snapshot, &entry); more && pid == 0; more = ::Process32Next(snapshot, &entry)) {
    if (std::strcmp(entry.szExeFile, "page_relay.exe") == 0) pid = entry.th32ProcessID;
  }
  ::CloseHandle(snapshot);
  return pid;
}

}  // namespace

std::optional<SocketOwner> FindLoopbackPeerOwner(NativeHandle acceptedSocket) {
  const std::optional<DWORD> owner = win::LoopbackClientProcess(acceptedSocket);
  if (!owner) return std::nullopt;
  const DWORD pid = *owner != 0 ? *owner : RelayProcessId();
  if (pid == 0) return std::nullopt;
  const std::optional<std::uint32_t> uid = win::UserIdOfProcess(pid);
  if (!uid) return std::nullopt;
  return SocketOwner{*uid, pid};
}

std::optional<SocketOwner> FindLoopbackPeerOwnerInProcNet(NativeHandle /*acceptedSocket*/) { return std::nullopt; }

}  // namespace platform
