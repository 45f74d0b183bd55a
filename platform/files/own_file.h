// Files the process writes as their owner into folders that other programs share: opened without
// following links, and only when they are the process's own.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

#include "platform/base/fd.h"

namespace platform {

// Opens the folder `base`/`below[0]`/`below[1]`/... . `base` is taken as it stands (it is the
// administrator's setting; an empty one is the root). No folder below it is reached through a
// link. With `create`, a missing folder below `base` is made, owned by the process and writable by
// it alone (0755); folders that exist are left as they are. Invalid on failure, with the last
// error set.
UniqueFd OpenFolderBelow(const std::string& base, std::initializer_list<const char*> below, bool create);

// Opens the file `name` of the folder `dir` for appending, creating it (0640) when missing. Refuses,
// with nothing written, anything but a regular file with one name that the process's user owns: a
// link of either kind, a folder or device, a file of another owner. Invalid on failure, with the
// last error set (access denied for a refused file).
UniqueFd OpenOwnFileForAppend(NativeHandle dir, const char* name);

// Appends `size` bytes at the end of the file under a byte-range lock on the range they will
// occupy, which keeps writers of other processes out of it. False when the write fails.
bool AppendUnderRangeLock(NativeHandle fd, const void* data, std::size_t size);

}  // namespace platform
