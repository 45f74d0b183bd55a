// Any bytes as an upgrade request: parsing, checks and the answer must never fail unsafely.
#include <cstddef>
#include <cstdint>
#include <string>

#include "websocket/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string request(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> origins = {"http://127.0.0.1:8080", "null"};
  HandshakeAnswer answer;
  const int rc = BuildHandshakeAnswer(request, size % 2 == 0, origins, answer);
  if (rc == 0 && answer.text.size() > 255 && answer.protocol == kProtocolHixie76) __builtin_trap();
  HandshakeRequest parsed;
  ParseHeaders(parsed, request);
  for (int i = 0; i <= 12; ++i) (void)GetHeader(parsed, i);
  (void)DecodeHixieKey(request);
  return 0;
}
