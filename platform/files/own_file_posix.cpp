#include "platform/files/own_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/error.h"

namespace platform {

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0640;

UniqueFd OpenFolderAt(int dir, const char* name) {
  return UniqueFd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// One step down: the folder `name` of `dir`, made first when it is missing and `create` is set.
// Another process may make it at the same moment; then its folder is taken like any other.
UniqueFd StepDown(int dir, const char* name, bool create) {
  UniqueFd next = OpenFolderAt(dir, name);
  if (next || errno != ENOENT || !create) return next;
  if (::mkdirat(dir, name, kFolderMode) != 0 && errno != EEXIST) return next;
  return OpenFolderAt(dir, name);
}

// The process's own regular file, reached by this one name only.
bool IsOwnPlainFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

}  // namespace

UniqueFd OpenFolderBelow(const std::string& base, std::initializer_list<const char*> below, bool create) {
  UniqueFd folder(::open(base.empty() ? "/" : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const char* name : below) {
    if (!folder) break;
    folder = StepDown(folder.get(), name, create);
  }
  if (!folder) SetLastErrorFromErrno();
  return folder;
}

UniqueFd OpenOwnFileForAppend(NativeHandle dir, const char* name) {
  // Not blocking: a pipe put in the file's place would otherwise hold the open until a reader
  // comes; now it opens (or fails) at once and is refused as no regular file.
  UniqueFd fd(::openat(dir, name, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode));
  if (!fd) {
    SetLastErrorFromErrno();
    return fd;
  }
  if (!IsOwnPlainFile(fd.get())) {
    SetLastError(kErrorAccessDenied);
    return UniqueFd();
  }
  return fd;
}

bool AppendUnderRangeLock(NativeHandle fd, const void* data, std::size_t size) {
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = ::lseek(fd, 0, SEEK_END);
  range.l_len = static_cast<off_t>(size);
  ::fcntl(fd, F_SETLKW, &range);
  const bool written = WriteAll(fd, data, size);
  range.l_type = F_UNLCK;
  ::fcntl(fd, F_SETLK, &range);
  return written;
}

}  // namespace platform
