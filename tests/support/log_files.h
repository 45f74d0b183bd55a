// The log as the pipe transports' tests read it: the error block the transports write for a
// failed call, and the text of every log file in a dump folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace testing_support {

// "[ERROR_NUM] = ...\n[ERROR_MSG] = ...\n[ERROR_FILE] = <source>\n[ERROR_LINE] = <line>".
std::string ErrorBlockText(std::uint32_t code, const std::string& source, int line);

// The bytes of every "*.log" file in `dumpDir`, one after the other.
std::string ReadLogFiles(const std::filesystem::path& dumpDir);

}  // namespace testing_support
