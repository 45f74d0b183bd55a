#include "service/entry.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "config/settings.h"
#include "log/log.h"
#include "platform/base/error.h"
#include "platform/ipc/local_pipe.h"
#include "platform/service/service_host.h"
#include "platform/service/service_manager.h"
#include "service/install.h"
#include "service/service_main.h"

namespace {

constexpr int kStartPolls = 29;
constexpr auto kStartPollInterval = std::chrono::milliseconds(1000);

// A process status keeps only 8 bits, so every non-zero result is also named on standard error.
void ExplainExitCode(int code) {
  if (code == 0) return;
  if (code == -1) {
    std::fprintf(stderr, "quillon: exit code -1: no command given (i install, s start, u uninstall)\n");
    return;
  }
  const std::string text = platform::SystemMessageText(static_cast<std::uint32_t>(code));
  std::fprintf(stderr, "quillon: exit code %d (0x%X): %s\n", code, static_cast<unsigned>(code),
               text.empty() ? "error" : text.c_str());
}

// The pipe folder is made private before the service serves: a folder left listable would show
// every user the pipe names (connection numbers) of every page. A folder that cannot be made
// private (another user's, or no folder) stops the service at once.
std::uint32_t PreparePipeDir() {
  const std::string dir = config::GetSettings().pipeDir;
  const std::uint32_t rc = platform::EnsurePipeDir(dir);
  if (rc != 0) {
    WriteLog("Pipe folder %s cannot be made private, ERROR = %u: the service does not run", dir.c_str(), rc);
    std::fprintf(stderr, "quillon: pipe folder %s cannot be made private (error %u): the service does not run\n",
                 dir.c_str(), rc);
  }
  return rc;
}

// The dump folder is made by the service when it is missing, so that it is the service's own and
// nobody else can put a link or file of their own where the log goes. Without it the service
// still runs: logging is off then.
void PrepareDumpFolder() {
  if (!MakeDumpFolder()) {
    std::fprintf(stderr, "quillon: dump folder %s cannot be made (error %u)\n", GetDumpPath().c_str(),
                 platform::GetLastError());
  }
}

int RunConsoleCommand(char letter) {
  switch (letter) {
    case 'i': return static_cast<int>(InstallService());
    case 's': return StartServiceCommand();
    case 'u': return static_cast<int>(UninstallService());
    default: return 0;
  }
}

}  // namespace

int StartServiceCommand() {
  std::uint32_t state = 0;
  if (QueryServiceState(state) != 0) return static_cast<int>(platform::GetLastError());
  if (state == platform::kServiceRunning) return 0;
  if (platform::StartServiceByName(kServiceName) != 0) return static_cast<int>(platform::GetLastError());
  for (int poll = 0; poll < kStartPolls; ++poll) {
    if (QueryServiceState(state) == 0 && state == platform::kServiceRunning) return 0;
    std::this_thread::sleep_for(kStartPollInterval);
  }
  return platform::kErrorWaitTimeout;
}

int QuillonMain(int argc, char** argv) {
  // Read quillon.ini before any thread starts: it also tells the platform layer its settings.
  config::GetSettings();
  if (platform::IsServiceProcess()) {
    PrepareDumpFolder();
    if (const std::uint32_t rc = PreparePipeDir(); rc != 0) return static_cast<int>(rc);
    const std::uint32_t rc = platform::RunServiceDispatcher(kServiceName, ServiceMain);
    // A process without a console window that the manager did not start (a remote shell, a
    // scheduled task) is a console all the same: its command runs instead of nothing.
    if (rc != platform::kErrorFailedServiceControllerConnect) {
      return rc == 0 ? 0 : static_cast<int>(platform::GetLastError());
    }
  }
  int code = -1;
  if (argc >= 2) code = RunConsoleCommand(argv[1][0]);
  ExplainExitCode(code);
  return code;
}
