// The opening handshake: the page's upgrade request is parsed, checked (upgrade headers,
// protocol version, the page's Origin against AllowedOrigins) and answered for RFC 6455
// (Sec-WebSocket-Accept) or for the older hixie-76 draft (two keys and eight key bytes answered
// with an MD5 proof). Runs once per connection, on its client thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "websocket/connection.h"

inline constexpr int kHandshakeRefused = 0x100E;     // 4110: not an acceptable upgrade request
inline constexpr std::size_t kMaxAnswerBytes = 255;    // a longer hixie-76 answer is refused

// Header names compare without regard to ASCII case, as HTTP defines them.
struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct HandshakeRequest {
  std::string requestLine;
  std::map<std::string, std::string, HeaderNameLess> headers;  // the first value of a name stays
  int originCount = 0;                         // how many "Origin" lines the request had
  std::uint32_t key1 = 0;
  std::uint32_t key2 = 0;
  unsigned char challenge[16] = {};
};

std::string TrimLeft(std::string text);
std::string TrimRight(std::string text);

// Fills `request` from the text, which is read up to its first zero byte.
void ParseHeaders(HandshakeRequest& request, std::string_view text);
// The upgrade, version and origin checks; stores the hixie-76 key numbers when they decide.
bool CheckHeaders(HandshakeRequest& request, const std::vector<std::string>& allowedOrigins);
// A header by its fixed index (1 the request line, 2 "Host", ... 11 "Sec-WebSocket-Key2");
// empty for a missing header or another index.
std::string GetHeader(const HandshakeRequest& request, int index);

// The key number of a hixie-76 key, or 0.
std::uint32_t DecodeHixieKey(std::string_view key);
// The 28-character Sec-WebSocket-Accept value for a key: 0, or 122 when the key is too long.
int MakeAcceptKey(std::string_view key, std::string& accept);

// What to send for a request: the answer text and, for hixie-76, the 16-byte proof that follows
// it in a second write. No input/output; `tls` picks the scheme of the hixie-76 Location.
struct HandshakeAnswer {
  int protocol = kProtocolRfc6455;
  std::string text;
  std::string proof;
};
// 0, kHandshakeRefused, or the code of a failed digest step.
int BuildHandshakeAnswer(const std::string& requestText, bool tls, const std::vector<std::string>& allowedOrigins,
                         HandshakeAnswer& answer);

// Answers the request on the connection (origins from the settings) and records its framing.
// 0 when the answer has been sent; kHandshakeRefused; or the failure code of a digest or write.
int WebSocketHandshake(ClientConnection& connection, const std::string& requestText);
