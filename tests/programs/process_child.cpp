// Started by the process tests under many names (a browser, the updater, a companion program):
//   process_child RELEASE_FILE EXIT [ignore-term]
// runs until RELEASE_FILE exists (at most a minute, so a lost child does not linger), then ends
// with EXIT: a status number ("19", "0x13") or "sig:N" to be ended by signal N. With
// "ignore-term" it ignores SIGTERM (a program that will not end when asked) and, once it does,
// creates "<its own path>.ready".
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* release = argc > 1 ? argv[1] : nullptr;
  const char* exitWith = argc > 2 ? argv[2] : "0";
  if (argc > 3 && std::strcmp(argv[3], "ignore-term") == 0) {
    std::signal(SIGTERM, SIG_IGN);
    const std::string ready = std::string(argv[0]) + ".ready";
    const int fd = ::open(ready.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  for (int i = 0; i < 6000 && release != nullptr && ::access(release, F_OK) != 0; ++i) ::usleep(10 * 1000);
  if (std::strncmp(exitWith, "sig:", 4) == 0) {
    const int sig = std::atoi(exitWith + 4);
    std::signal(sig, SIG_DFL);
    ::raise(sig);
    ::pause();
  }
  return static_cast<int>(std::strtol(exitWith, nullptr, 0));
}
