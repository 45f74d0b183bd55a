// Fuzzes the one-instance pipe's message reader: whatever bytes a signing client writes, in pieces
// of any size, Recv must end with a message appended or -1 with the string unchanged, never crash,
// hang or allocate what a header merely announces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pipes/named_pipe_ex.h"
#include "pipe_fuzz_peer.h"
#include "platform/sync/cancel.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializePipeFuzzing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The whole input must fit the socket buffer: the last piece is written whether read or not.
  if (size > 64 * 1024) return 0;
  fuzz::PiecewisePeer peer;
  if (!peer.ok()) return 0;
  platform::ScopedCancelWatch noCancel(platform::kNoCancel);
  NamedPipeEx pipe;
  if (pipe.CreateFromConnection(peer.TakeNearEnd(), NamedPipeEx::kServerMode) != 0) return 0;
  pipe.SetIoTimeoutMs(1000);
  peer.Start({data, size});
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
