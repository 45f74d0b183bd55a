#include "platform/files/own_file.h"

#include <windows.h>

#include <memory>
#include <type_traits>

namespace platform {
namespace {

struct HandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using UniqueFileHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// Opens for writing with read and write sharing, creating a missing file and keeping an existing
// one. A reparse point (a link) in the file's place is opened itself, not followed.
UniqueFileHandle OpenForAppend(const std::string& path) {
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  return UniqueFileHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

}  // namespace

bool AppendToOwnFile(const std::string& path, std::string_view text) {
  UniqueFileHandle file = OpenForAppend(path);
  if (!file) return false;
  LARGE_INTEGER end{};
  ::SetFilePointerEx(file.get(), LARGE_INTEGER{}, &end, FILE_END);
  OVERLAPPED range{};
  range.Offset = end.LowPart;
  range.OffsetHigh = static_cast<DWORD>(end.HighPart);
  const DWORD size = static_cast<DWORD>(text.size());
  ::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, size, 0, &range);
  DWORD written = 0;
  ::WriteFile(file.get(), text.data(), size, &written, nullptr);
  ::UnlockFileEx(file.get(), 0, size, 0, &range);
  return true;
}

}  // namespace platform
