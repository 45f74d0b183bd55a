// Appending to a file that other processes append to as well (log files).
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Appends `text` at the file's end in one piece: other processes that append through this call
// are kept out of the span while it is written (a byte-range lock; it does not separate the
// threads of one process, which the caller serialises). A new file is readable by its owner's
// group and by nobody else. False when the file cannot be opened or created; a failed write is
// not reported (the caller has nowhere to report it).
bool AppendLocked(const std::string& path, std::string_view text);

}  // namespace platform
