/*
 * Gives SIDs small numbers: a process leads to its token, a token to its SID, and the SID's bytes
 * are looked up in one process-wide table and added when new. The position in the table is the
 * number, so entries must only be appended, and the table is used under its mutex.
 */
#include "platform/win/user_sid.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace platform::win {
namespace {

struct SidTable {
  std::mutex mutex;
  std::vector<std::vector<unsigned char>> sids;  // number - 1 -> SID; SYSTEM is not stored
};

SidTable& Table() {
  static SidTable table;
  return table;
}

bool IsLocalSystem(PSID sid) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  const PSID_IDENTIFIER_AUTHORITY authority = ::GetSidIdentifierAuthority(sid);
  // The count is tested first, so that sub-authority 0 is read only where it exists.
  return *::GetSidSubAuthorityCount(sid) == 1 && std::equal(std::begin(nt.Value), std::end(nt.Value), authority->Value) &&
         *::GetSidSubAuthority(sid, 0) == SECURITY_LOCAL_SYSTEM_RID;
}

}  // namespace

std::optional<std::uint32_t> UserIdOfSid(PSID sid) {
  if (sid == nullptr || !::IsValidSid(sid)) return std::nullopt;
  if (IsLocalSystem(sid)) return kLocalSystemUserId;
  const auto* bytes = static_cast<const unsigned char*>(sid);
  std::vector<unsigned char> copy(bytes, bytes + ::GetLengthSid(sid));
  SidTable& table = Table();
  std::lock_guard lock(table.mutex);
  for (std::size_t i = 0; i < table.sids.size(); ++i) {
    // The first stored SID gets 1, the second 2; 0 is taken by the local system.
    if (table.sids[i] == copy) return static_cast<std::uint32_t>(i + 1);
  }
  table.sids.push_back(std::move(copy));
  return static_cast<std::uint32_t>(table.sids.size());
}

bool SidOfUserId(std::uint32_t uid, std::vector<unsigned char>& sid) {
  if (uid == kLocalSystemUserId) {
    unsigned char buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, buffer, &size)) return false;
    sid.assign(buffer, buffer + size);
    return true;
  }
  SidTable& table = Table();
  std::lock_guard lock(table.mutex);
  // 0 was answered above, so uid - 1 cannot wrap. With two SIDs stored, 2 passes and 3 is refused.
  if (uid > table.sids.size()) return false;
  sid = table.sids[uid - 1];
  return true;
}

std::optional<std::uint32_t> UserIdOfToken(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // The sizing call fails by design but sets the size; 0 means that the token could not be
  // queried.
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
  return UserIdOfSid(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
}

std::optional<std::uint32_t> UserIdOfProcess(DWORD pid) {
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &rawToken)) return std::nullopt;
  UniqueHandle token(rawToken);
  return UserIdOfToken(token.get());
}

}  // namespace platform::win
