// Fuzzes the pipe message reader: whatever bytes an agent program writes to its pipe, Recv must
// end with a message or -1, never crash, hang or allocate what a header merely announces.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "config/settings.h"
#include "pipes/named_pipe_cm.h"
#include "platform/cancel.h"
#include "platform/fd.h"
#include "platform/environment.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::SetEnvironmentVariable("AppData", "/nonexistent/quillon-fuzz");  // logging stays off
  config::SetSettingsForTesting(config::DefaultSettings());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The whole input must fit the socket buffer, since nobody reads while it is written.
  if (size > 64 * 1024) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  platform::UniqueFd peer(fds[1]);
  platform::ScopedCancelWatch noCancel(platform::kNoCancel);
  NamedPipeCM pipe;
  if (pipe.CreateFromConnection(platform::UniqueFd(fds[0]), NamedPipeCM::kServerMode) != 0) return 0;
  pipe.SetIoTimeoutMs(1000);
  if (!platform::WriteAll(peer.get(), data, size)) return 0;
  ::shutdown(peer.get(), SHUT_WR);
  // Several messages may follow each other; stop at the first that fails.
  while (pipe.Recv() == 0) {
    const char* text = pipe.GetRecvData();
    if (text == nullptr) std::abort();
    pipe.ClearRecvData();
  }
  return 0;
}
