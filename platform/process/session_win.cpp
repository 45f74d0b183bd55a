#include "platform/process/session.h"

#include "platform/win/native_win.h"

#include <userenv.h>
#include <wtsapi32.h>

#include <memory>

#include "platform/base/error.h"
#include "platform/win/session_token.h"
#include "platform/win/user_sid.h"
#include "platform/win/wide_text.h"

// A Windows session is a number: the user's programs start with the token that the terminal
// services hold for the user logged on there (WTSQueryUserToken), and their environment is the
// system's block for that token. The portable user number is the one the backend gives the SID.
namespace platform {
namespace {

using win::UniqueHandle;

struct EnvironmentBlockDestroyer {
  void operator()(void* block) const { ::DestroyEnvironmentBlock(block); }
};

std::uint32_t Fail(std::uint32_t code) {
  SetLastError(code);
  return code;
}

using win::LastErrorOr;

// The account name ("DOMAIN\\user" is not wanted: the name alone, as USER would give it).
std::string AccountName(PSID sid) {
  char name[256];
  char domain[256];
  DWORD nameSize = sizeof name;
  DWORD domainSize = sizeof domain;
  SID_NAME_USE use{};
  if (!::LookupAccountSidA(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) return {};
  return name;
}

std::string ProfileFolder(HANDLE token) {
  char path[MAX_PATH];
  DWORD size = sizeof path;
  if (!::GetUserProfileDirectoryA(token, path, &size)) return {};
  return path;
}

}  // namespace

std::uint32_t ReadProcessUser(std::int32_t pid, std::uint32_t& uid) {
  if (pid <= 0) return Fail(kErrorInvalidParameter);
  const std::optional<std::uint32_t> user = win::UserIdOfProcess(static_cast<DWORD>(pid));
  if (!user) return LastErrorOr(kErrorInvalidParameter);
  uid = *user;
  return kErrorSuccess;
}

// The environment comes from the user's token when the program starts; nothing is read from the
// browser's process.
std::uint32_t ReadSessionEnvironment(std::int32_t /*pid*/, std::vector<std::pair<std::string, std::string>>& vars) {
  vars.clear();
  return kErrorSuccess;
}

std::uint32_t ReadProcessSessionId(std::int32_t pid, long& sessionId) {
  sessionId = -1;
  if (pid <= 0) return Fail(kErrorInvalidParameter);
  DWORD id = 0;
  if (!::ProcessIdToSessionId(static_cast<DWORD>(pid), &id)) return LastErrorOr(kErrorInvalidParameter);
  sessionId = static_cast<long>(id);
  return kErrorSuccess;
}

std::uint32_t CompleteUserToken(UserToken& token) {
  HANDLE raw = nullptr;
  if (const std::uint32_t err = win::QuerySessionUserToken(token, raw)) return err;
  const UniqueHandle userToken(raw);
  std::vector<unsigned char> sid;
  if (win::SidOfUserId(token.uid, sid)) token.userName = AccountName(sid.data());
  token.home = ProfileFolder(raw);
  return kErrorSuccess;
}

bool GetActiveConsoleSession(ConsoleSession& session) {
  session = ConsoleSession{};
  const DWORD id = ::WTSGetActiveConsoleSessionId();
  if (id == 0xFFFFFFFF) return false;
  HANDLE raw = nullptr;
  if (!::WTSQueryUserToken(id, &raw)) return false;  // nobody is logged on at the console
  const UniqueHandle userToken(raw);
  const std::optional<std::uint32_t> uid = win::UserIdOfToken(raw);
  if (!uid) return false;
  session.id = static_cast<long>(id);
  session.uid = *uid;
  return true;
}

std::vector<std::string> CreateEnvironmentBlock(const UserToken& token) {
  HANDLE raw = nullptr;
  if (win::QuerySessionUserToken(token, raw) != 0) return {};
  const UniqueHandle userToken(raw);
  void* rawBlock = nullptr;
  if (!::CreateEnvironmentBlock(&rawBlock, raw, TRUE)) {
    LastErrorOr(kErrorNotEnoughMemory);
    return {};
  }
  const std::unique_ptr<void, EnvironmentBlockDestroyer> block(rawBlock);
  std::vector<std::string> entries;
  // "NAME=value\0...\0\0" in UTF-16.
  for (const wchar_t* entry = static_cast<const wchar_t*>(rawBlock); *entry != L'\0';) {
    const std::wstring_view text(entry);
    entries.push_back(win::Utf8FromWide(text));
    entry += text.size() + 1;
  }
  return entries;
}

}  // namespace platform
