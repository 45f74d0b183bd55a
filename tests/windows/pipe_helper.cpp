// pipe_helper.exe: another process on a named pipe, for quillon_win_pipe_tests.exe. It reports on
// standard output, one line per event, and runs until it is ended or, at the latest, 30 s.
//   pipe_helper squat NAME INSTANCES  creates "\\.\pipe\NAME" first ("ready", or "fail CODE") and
//                                     reports "client" when anybody opens it
//   pipe_helper open NAME             opens the pipe as a client ("opened PID", or "fail CODE"),
//                                     then reads until the pipe breaks ("end CODE")
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr DWORD kLifeMs = 30000;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string PipeName(const char* name) { return std::string("\\\\.\\pipe\\") + name; }

int Squat(const char* name, DWORD instances) {
  HANDLE pipe = ::CreateNamedPipeA(PipeName(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, instances, 512, 512, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    Say("fail " + std::to_string(::GetLastError()));
    return 1;
  }
  OVERLAPPED connect{};
  connect.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  Say("ready");
  const BOOL at_once = ::ConnectNamedPipe(pipe, &connect);
  const DWORD err = ::GetLastError();
  if (at_once || err == ERROR_PIPE_CONNECTED ||
      (err == ERROR_IO_PENDING && ::WaitForSingleObject(connect.hEvent, kLifeMs) == WAIT_OBJECT_0)) {
    Say("client");
  }
  return 0;
}

int Open(const char* name) {
  HANDLE pipe = ::CreateFileA(PipeName(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    Say("fail " + std::to_string(::GetLastError()));
    return 1;
  }
  Say("opened " + std::to_string(::GetCurrentProcessId()));
  char buffer[512];
  DWORD got = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr)) {
  }
  Say("end " + std::to_string(::GetLastError()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "squat" && argc == 4) return Squat(argv[2], static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)));
  if (mode == "open" && argc == 3) return Open(argv[2]);
  std::fprintf(stderr, "usage: pipe_helper squat NAME INSTANCES | open NAME\n");
  return 2;
}
