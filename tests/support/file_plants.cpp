/*
 * Plants a symbolic link or hands a file to another owner, with one set of definitions for Windows
 * and one for POSIX. Both report plain true or false, so a test can tell whether its plant is in
 * place before it relies on it. The Windows versions read the result back from the file system
 * after the change; the POSIX ones go by the outcome of the call itself.
 */
#include "support/file_plants.h"

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#else
#include <unistd.h>
#endif

namespace testing_support {

#ifdef _WIN32

bool MakeSymbolicLink(const std::filesystem::path& target, const std::filesystem::path& link, bool folder) {
  // The unprivileged flag lets an account without administrator rights make links when Windows is
  // in developer mode.
  const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return false;
  // Some systems (Wine among them) answer success without making a link: only a reparse point
  // under the name counts.
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool GiveToAnotherUser(const std::filesystem::path& file) {
  unsigned char sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!::CreateWellKnownSid(WinLocalServiceSid, nullptr, sid, &size)) return false;
  // A local copy, because the security calls take a non-const name.
  std::wstring name = file.wstring();
  if (::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sid, nullptr, nullptr,
                              nullptr) != ERROR_SUCCESS) {
    return false;
  }
  // Only an owner that the file reports afterwards counts.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  // `owner` points into `descriptor`, so the comparison has to come before LocalFree.
  const bool given = owner != nullptr && ::EqualSid(owner, sid);
  ::LocalFree(descriptor);
  return given;
}

#else

bool MakeSymbolicLink(const std::filesystem::path& target, const std::filesystem::path& link, bool folder) {
  std::error_code ec;
  if (folder) {
    std::filesystem::create_directory_symlink(target, link, ec);
  } else {
    std::filesystem::create_symlink(target, link, ec);
  }
  return !ec;
}

bool GiveToAnotherUser(const std::filesystem::path& file) {
  // The root check comes first, so without root the file is left untouched.
  return ::geteuid() == 0 && ::chown(file.c_str(), 65534, 65534) == 0;
}

#endif

}  // namespace testing_support
