// Fuzzes the one-instance pipe's message reader: whatever bytes a signing client writes, Recv must
// end with a message appended or -1 with the string unchanged, never crash, hang or allocate what a
// header merely announces.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pipes/named_pipe_ex.h"
#include "platform/cancel.h"
#include "platform/fd.h"
#include "config/settings.h"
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
  NamedPipeEx pipe;
  if (pipe.CreateFromConnection(platform::UniqueFd(fds[0]), NamedPipeEx::kServerMode) != 0) return 0;
  pipe.SetIoTimeoutMs(1000);
  if (!platform::WriteAll(peer.get(), data, size)) return 0;
  ::shutdown(peer.get(), SHUT_WR);
  // Several messages may follow each other; stop at the first that fails.
  std::string received = "kept";
  for (;;) {
    const std::string before = received;
    if (pipe.Recv(received) != 0) {
      if (received != before) std::abort();  // a failed Recv must leave the string as it was
      break;
    }
    if (received.compare(0, before.size(), before) != 0) std::abort();  // only appended
  }
  return 0;
}
