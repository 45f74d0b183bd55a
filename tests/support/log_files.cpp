/*
 * Builds the error text a test expects and gathers the text actually logged, so that the one can
 * be searched for in the other.
 */
#include "support/log_files.h"

#include <fstream>
#include <iterator>

#include "platform/base/error.h"

namespace testing_support {

std::string ErrorBlockText(std::uint32_t code, const std::string& source, int line) {
  // No newline follows the line number; a caller comparing whole lines adds its own.
  return "[ERROR_NUM] = " + std::to_string(code) + "\n[ERROR_MSG] = " + platform::SystemMessageText(code) +
         "\n[ERROR_FILE] = " + source + "\n[ERROR_LINE] = " + std::to_string(line);
}

std::string ReadLogFiles(const std::filesystem::path& dumpDir) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dumpDir)) {
    // The match is exact, so settings and other files in the folder stay out.
    if (entry.path().extension() != ".log") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

}  // namespace testing_support
