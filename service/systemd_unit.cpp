#include "service/systemd_unit.h"

namespace {

bool HasControlCharacter(const std::string& text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A unit field is expanded by the manager: '%' starts a specifier, so it is doubled.
std::string EscapeSpecifiers(const std::string& text) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// A program path as one double-quoted ExecStart word: inside the quotes the manager reads C
// escapes and expands specifiers ('%'), so each is written literally. Environment variables are
// not expanded in the program path ('$' stays as it is).
std::string QuoteExecPath(const std::string& path) {
  std::string out = "\"";
  for (const char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string RenderSystemdUnit(const platform::ServiceDefinition& definition) {
  const std::string& path = definition.executablePath;
  if (path.empty() || path[0] != '/') return {};
  if (HasControlCharacter(path) || HasControlCharacter(definition.description)) return {};
  return "[Unit]\n"
         "Description=" + EscapeSpecifiers(definition.description) + "\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + QuoteExecPath(path) + "\n"
         "Environment=QUILLON_SERVICE=1 AppData=/var/lib\n"
         "Restart=on-failure\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}
