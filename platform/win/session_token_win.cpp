#include "platform/win/session_token.h"

#include <wtsapi32.h>

#include <memory>

#include "platform/base/error.h"
#include "platform/win/user_sid.h"

namespace platform::win {

std::uint32_t QuerySessionUserToken(const UserToken& token, HANDLE& userToken) {
  userToken = nullptr;
  if (token.sessionId < 0) {
    SetLastError(kErrorNoToken);
    return kErrorNoToken;
  }
  HANDLE raw = nullptr;
  if (!::WTSQueryUserToken(static_cast<ULONG>(token.sessionId), &raw)) {
    const DWORD code = ::GetLastError();
    SetLastError(code != 0 ? static_cast<std::uint32_t>(code) : static_cast<std::uint32_t>(kErrorNoToken));
    return platform::GetLastError();
  }
  // The session's user may have logged off, and another logged on, since the session was chosen:
  // a program never starts as anyone but the page's user.
  const std::optional<std::uint32_t> uid = UserIdOfToken(raw);
  if (!uid || *uid != token.uid) {
    ::CloseHandle(raw);
    SetLastError(kErrorNoToken);
    return kErrorNoToken;
  }
  userToken = raw;
  return kErrorSuccess;
}

}  // namespace platform::win
