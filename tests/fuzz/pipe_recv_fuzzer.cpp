// Fuzzes the pipe message reader: whatever bytes an agent program writes to its pipe, in pieces of
// any size, Recv must end with a message or -1, never crash, hang or allocate what a header merely
// announces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pipes/named_pipe_cm.h"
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
  NamedPipeCM pipe;
  if (pipe.CreateFromConnection(peer.TakeNearEnd(), NamedPipeCM::kServerMode) != 0) return 0;
  pipe.SetIoTimeoutMs(1000);
  peer.Start({data, size});
  // Several messages may follow each other; stop at the first that fails.
  while (pipe.Recv() == 0) {
    const char* text = pipe.GetRecvData();
    if (text == nullptr) std::abort();
    pipe.ClearRecvData();
  }
  return 0;
}
