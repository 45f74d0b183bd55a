// Appending to a file that the program owns (its log): opened anew for each line, created when
// missing, never through a link planted in its place, with the new line's byte range locked
// against other processes while it is written.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Appends `text` at the file's end in one write. False when the file cannot be opened; the
// results of the lock and the write are not examined (a log line is best effort). Threads of one
// process are not separated by the range lock: callers that write from several threads serialise
// their calls.
bool AppendToOwnFile(const std::string& path, std::string_view text);

}  // namespace platform
