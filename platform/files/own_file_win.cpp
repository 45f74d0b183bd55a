#include "platform/files/own_file.h"

#include <windows.h>
#include <aclapi.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/win/native_win.h"

namespace platform {
namespace {

// Folders are held open without delete sharing: while the handle lives nobody renames or
// removes them, so a path built on the folder's own name reaches the same folder.
constexpr DWORD kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;

bool IsPlainFolder(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return false;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The process's own kind of file: a regular one, not a link (a reparse point), with one name.
bool IsPlainFile(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return false;
  const DWORD refused = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  return !(info.dwFileAttributes & refused) && info.nNumberOfLinks == 1 && ::GetFileType(h) == FILE_TYPE_DISK;
}

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

// Whether `sid` is the SID that the token gives for `kind` (TokenUser or TokenOwner).
bool TokenNames(HANDLE token, TOKEN_INFORMATION_CLASS kind, PSID sid) {
  DWORD size = 0;
  ::GetTokenInformation(token, kind, nullptr, 0, &size);
  if (size == 0) return false;
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token, kind, buffer.data(), size, &size)) return false;
  const PSID named = kind == TokenUser ? reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid
                                       : reinterpret_cast<const TOKEN_OWNER*>(buffer.data())->Owner;
  return named != nullptr && ::EqualSid(named, sid);
}

// Whether the open file's owner is the process's user, or the default owner that the process's
// token gives what it creates (an administrator's token, the local system account's too, may
// name the Administrators group there): the owners of the files this process makes.
bool OwnedByProcessUser(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const std::unique_ptr<void, LocalFreer> heldDescriptor(descriptor);
  HANDLE rawToken = nullptr;
  if (owner == nullptr || !::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return false;
  const win::UniqueHandle token(rawToken);
  return TokenNames(rawToken, TokenUser, owner) || TokenNames(rawToken, TokenOwner, owner);
}

// Opens a folder itself: a reparse point in its place is opened, not followed, and refused.
UniqueFd OpenFolder(const std::string& path, bool followLinks) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  UniqueFd folder(win::FromHandle(::CreateFileA(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                                kShareNoDelete, nullptr, OPEN_EXISTING, flags, nullptr)));
  if (!folder) return folder;
  if (!followLinks && !IsPlainFolder(win::ToHandle(folder.get()))) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return UniqueFd();
  }
  return folder;
}

// One step down from the folder at `path`; another process may make it at the same moment.
UniqueFd StepDown(const std::string& path, bool create) {
  UniqueFd next = OpenFolder(path, false);
  const DWORD code = ::GetLastError();
  if (next || !create || (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)) return next;
  if (!::CreateDirectoryA(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return next;
  return OpenFolder(path, false);
}

// The full name of an open folder ("\\?\C:\..."), empty when it cannot be told.
std::string FolderPath(HANDLE folder) {
  char buf[MAX_PATH * 4];
  const DWORD n = ::GetFinalPathNameByHandleA(folder, buf, sizeof buf, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  return n == 0 || n >= sizeof buf ? std::string() : std::string(buf, n);
}

}  // namespace

UniqueFd OpenFolderBelow(const std::string& base, std::initializer_list<const char*> below, bool create) {
  std::string path = base.empty() ? std::string("\\") : base;
  UniqueFd folder = OpenFolder(path, true);
  for (const char* name : below) {
    if (!folder) break;
    path += '\\';
    path += name;
    folder = StepDown(path, create);
  }
  if (!folder) SetLastError(::GetLastError());
  return folder;
}

UniqueFd OpenOwnFileForAppend(NativeHandle dir, const char* name) {
  const std::string folder = FolderPath(win::ToHandle(dir));
  if (folder.empty()) {
    SetLastError(::GetLastError());
    return UniqueFd();
  }
  const std::string path = folder + "\\" + name;
  UniqueFd file(win::FromHandle(::CreateFileA(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
  if (!file) {
    SetLastError(::GetLastError());
    return file;
  }
  if (!IsPlainFile(win::ToHandle(file.get())) || !OwnedByProcessUser(win::ToHandle(file.get()))) {
    SetLastError(kErrorAccessDenied);
    return UniqueFd();
  }
  return file;
}

bool AppendUnderRangeLock(NativeHandle fd, const void* data, std::size_t size) {
  if (fd < 0) return false;
  const HANDLE file = win::ToHandle(fd);
  LARGE_INTEGER end{};
  ::SetFilePointerEx(file, LARGE_INTEGER{}, &end, FILE_END);
  OVERLAPPED range{};
  range.Offset = end.LowPart;
  range.OffsetHigh = static_cast<DWORD>(end.HighPart);
  const DWORD n = static_cast<DWORD>(size);
  ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, n, 0, &range);
  DWORD written = 0;
  const bool ok = ::WriteFile(file, data, n, &written, nullptr) && written == n;
  ::UnlockFileEx(file, 0, n, 0, &range);
  return ok;
}

}  // namespace platform
