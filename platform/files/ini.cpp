/*
 * Looks up one key in INI text in a single pass over its lines, tracking whether the current line
 * lies in the wanted section. The first matching key wins, also when the section's heading occurs
 * more than once. Found values and defaults alike leave through CutToBuffer.
 */
#include "platform/files/ini.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "platform/files/ini_text.h"

namespace platform {
namespace {

std::string Trim(const std::string& s) {
  const char* blanks = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Values in double or single quotes lose the quotes, as the Windows reader does.
std::string Unquote(std::string v) {
  // The length test keeps a lone quote character as it is, since it would otherwise match itself
  // as both ends.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

std::string CutToBuffer(std::string value, std::size_t bufferSize) {
  // Zero is handled first because bufferSize - 1 would wrap round. A size of 4 cuts "abcdef" to
  // "abc".
  if (bufferSize == 0) return {};
  if (value.size() > bufferSize - 1) value.resize(bufferSize - 1);
  return value;
}

std::string GetProfileStringFromText(const std::string& text, const std::string& section,
                                     const std::string& key, const std::string& defaultValue,
                                     std::size_t bufferSize) {
  std::istringstream in(text);
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] == ';') continue;
    if (t[0] == '[') {
      const auto close = t.find(']');
      // "[ Main ]" gives "Main" after trimming. A heading without a closing bracket matches
      // nothing and ends the current section.
      inSection = close != std::string::npos && EqualsNoCase(Trim(t.substr(1, close - 1)), Trim(section));
      continue;
    }
    if (!inSection) continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    if (EqualsNoCase(Trim(t.substr(0, eq)), Trim(key))) {
      return CutToBuffer(Unquote(Trim(t.substr(eq + 1))), bufferSize);
    }
  }
  return CutToBuffer(defaultValue, bufferSize);
}

}  // namespace platform
