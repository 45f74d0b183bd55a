// Any bytes from a page after the handshake, in both framings: the frame reader must end on them
// without crashing, hanging or growing a message past its bound.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/socket.h"
#include "websocket/frames.h"

namespace {

constexpr std::size_t kMaxInput = 65536;  // stays inside a socket pair's buffer

ClientConnection Connect(const std::uint8_t* data, std::size_t size) {
  ClientConnection c;
  platform::UniqueFd peer;
  platform::CreateSocketPair(c.socket, peer);
  platform::SetNonBlocking(c.socket.get(), true);
  platform::WriteAll(peer.get(), data, size);
  return c;  // the page's end closes here: reads end at the end of the input
}

void ReadRfc6455(ClientConnection& c) {
  Transport t = c.transport();
  t.idleTimeoutMs = 10;
  for (;;) {
    unsigned char mask[4];
    unsigned char first = 0;
    const std::int64_t length = ReadFrameHeader(t, mask, first);
    if (length < 0 || static_cast<std::uint64_t>(length) > kMaxMessageBytes - c.pendingText.size()) return;
    std::string payload;
    if (length > 0 && CompleteRecvData(t, length, payload, kPayloadChunk) != 0) return;
    std::string message;
    AssembleMessage(c, payload, length, first, mask, message);
  }
}

void ReadHixie(ClientConnection& c) {
  bool frameStart = true;
  for (;;) {
    const int type = ReadHixieFrameType(c, frameStart);
    if (type == 0) continue;
    if (type != kHixieInsideFrame) return;
    std::string message;
    const int rc = ReadHixieText(c, message);
    if (rc == kNothingToRead || rc == -1) return;
    if (rc == 0) frameStart = true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  ClientConnection rfc = Connect(data + 1, size - 1);
  if (data[0] & 1) {
    rfc.protocol = kProtocolHixie76;
    ReadHixie(rfc);
  } else {
    ReadRfc6455(rfc);
  }
  return 0;
}
