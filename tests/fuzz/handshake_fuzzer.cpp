// Any bytes as an upgrade request, collected from pieces of varying sizes as the session does:
// collection, parsing, checks and the answer must never fail unsafely.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "websocket/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  UpgradeRequestReader reader;
  for (std::size_t at = 0; at < bytes.size() && !reader.Feed(bytes.substr(at, piece)); at += piece) {
  }
  // A whole request is never longer than the bound plus one read.
  if (reader.Text().size() > kMaxRequestBytes + piece) __builtin_trap();
  const std::string request = reader.Text();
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
