// The child of the Windows process tests, also the stand-in updater of the service tests. It
// writes the arguments it was started with (as platform::ProgramArguments reads them), one per
// line, to the file named by QUILLON_TEST_CHILD_OUT, else to "<its own path>.args" when that file
// exists (a service's programs do not get the test's environment); waits while
// QUILLON_TEST_CHILD_WAIT names a file that exists (at most a minute); and exits with the code in
// QUILLON_TEST_CHILD_EXIT (default 0).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/process/program_arguments.h"

namespace {

std::string Variable(const char* name) {
  char value[1024];
  const DWORD n = ::GetEnvironmentVariableA(name, value, sizeof value);
  return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

std::string OwnArgsFile() {
  char path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, path, sizeof path);
  if (n == 0 || n >= sizeof path) return {};
  const std::string file = std::string(path, n) + ".args";
  return ::GetFileAttributesA(file.c_str()) != INVALID_FILE_ATTRIBUTES ? file : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  std::string out = Variable("QUILLON_TEST_CHILD_OUT");
  if (out.empty()) out = OwnArgsFile();
  if (!out.empty()) {
    std::FILE* file = std::fopen(out.c_str(), "wb");
    if (file == nullptr) return 3;
    for (const std::string& arg : platform::ProgramArguments(argc, argv)) std::fprintf(file, "%s\n", arg.c_str());
    std::fclose(file);
  }
  if (const std::string wait = Variable("QUILLON_TEST_CHILD_WAIT"); !wait.empty()) {
    for (int i = 0; i < 600 && ::GetFileAttributesA(wait.c_str()) != INVALID_FILE_ATTRIBUTES; ++i) ::Sleep(100);
  }
  const std::string code = Variable("QUILLON_TEST_CHILD_EXIT");
  ::ExitProcess(code.empty() ? 0 : static_cast<UINT>(std::strtoul(code.c_str(), nullptr, 0)));
}
