/*
 * Collects a page's upgrade request, checks it and answers it for either of two protocols.
 * UpgradeRequestReader::Feed gathers bytes until the request can be judged; WebSocketHandshake
 * then has BuildHandshakeAnswer parse, check and answer it, and writes the result. A version
 * header selects RFC 6455, its absence hixie-76, and the two decoded hixie keys in the request
 * carry that choice from CheckHeaders to the answer builders. A refused request ends in a non-zero
 * code with nothing written to the page.
 */
#include "websocket/handshake.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "log/log.h"
#include "platform/base/error.h"
#include "platform/crypto/crypto.h"
#include "config/settings.h"
#include "websocket/stream.h"

namespace {

constexpr std::string_view kTrimSet = " \t\v\n";
// The fixed GUID that RFC 6455 has a server append to the client's key before hashing.
constexpr std::string_view kAcceptSuffix = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kKeyBufferSize = 260;
constexpr std::size_t kMaxKeyDigits = 11;
constexpr int kMaxKeySpaces = 12;

// Texts of different length are unequal. The casts matter because tolower is undefined for
// negative char values.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// CR and LF each end a line and empty pieces are dropped, so CRLF yields no extra line. The
// results are views into the caller's text, which must outlive them.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    if (stop > start) lines.push_back(text.substr(start, stop - start));
    start = stop + 1;
  }
  return lines;
}

void PutBigEndian(std::uint32_t value, unsigned char* out) {
  for (int i = 3; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(value & 0xFF);
    value >>= 8;
  }
}

// The whole origin must match an entry, scheme and port included, apart from case. Empty entries
// are skipped, so an empty list allows no page at all.
bool OriginAllowed(const HandshakeRequest& request, const std::vector<std::string>& allowedOrigins) {
  const std::string origin = GetHeader(request, 7);
  // One Origin line only: a request that names two origins names none for sure.
  if (request.originCount != 1 || origin.empty()) return false;
  return std::ranges::any_of(allowedOrigins, [&](const std::string& allowed) {
    return !allowed.empty() && EqualsIgnoreCase(origin, allowed);
  });
}

int BuildHixieAnswer(HandshakeRequest& request, const std::string& requestText, bool tls, HandshakeAnswer& answer) {
  const std::size_t end = requestText.find("\r\n\r\n");
  // A successful find guarantees at least end + 4 characters, so the subtraction cannot wrap below
  // zero.
  if (end == std::string::npos || requestText.size() - (end + 4) < 8) {
    WriteLog("WARNING: HIXIE KEY3 NOT EXISTED.");
    return kHandshakeRefused;
  }
  // The digest input is 16 bytes: key1 and key2 as four big-endian bytes each, then the eight raw
  // bytes that follow the blank line. A key1 of 1800 is stored as 00 00 07 08.
  PutBigEndian(request.key1, request.challenge);
  PutBigEndian(request.key2, request.challenge + 4);
  std::copy_n(requestText.begin() + static_cast<std::ptrdiff_t>(end + 4), 8, request.challenge + 8);
  unsigned char proof[platform::DigestSize(platform::DigestKind::kMd5)];
  if (!platform::ComputeDigest(platform::DigestKind::kMd5, request.challenge, sizeof request.challenge, proof)) {
    return platform::kNteFail;
  }

  answer.text = logging::Format(
      "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Location: %s%s/\r\nSec-WebSocket-Origin: %s\r\n\r\n",
      tls ? "wss://" : "ws://", GetHeader(request, 2).c_str(), GetHeader(request, 7).c_str());
  if (answer.text.size() > kMaxAnswerBytes) {
    WriteLog("Handshake Answer Too Long : %d", static_cast<int>(answer.text.size()));
    return kHandshakeRefused;
  }
  // The proof is raw binary, so it stays apart from the text and is sent after it; a non-empty
  // proof is what tells WebSocketHandshake to do so.
  answer.proof.assign(reinterpret_cast<const char*>(proof), 16);
  answer.protocol = kProtocolHixie76;
  return 0;
}

int BuildRfc6455Answer(const HandshakeRequest& request, HandshakeAnswer& answer) {
  std::string accept;
  if (const int rc = MakeAcceptKey(GetHeader(request, 9), accept); rc != 0) return rc;
  answer.text = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                accept + "\r\n\r\n";
  answer.protocol = kProtocolRfc6455;
  return 0;
}

// The headers end at the first blank line; the text before it.
std::string_view HeaderPart(std::string_view text) {
  const std::size_t end = text.find("\r\n\r\n");
  return end == std::string_view::npos ? text : text.substr(0, end);
}

int SendAnswerPart(const ClientConnection& connection, const std::string& bytes) {
  const IoResult r = WriteFully(connection.transport(), bytes.data(), bytes.size());
  if (r.status == IoStatus::kDone) return 0;
  if (connection.tls) {
    char text[1024] = {};
    // Peeking leaves the error in OpenSSL's queue, so code that runs later can still read it.
    ERR_error_string_n(ERR_peek_error(), text, sizeof text);
    WriteLog("SSL_write Error = %s", text);
    return -1;
  }
  WriteLog("send Error = %d", -1);
  return SystemCode(r);
}

}  // namespace

bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  return std::ranges::lexicographical_compare(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

std::string TrimLeft(std::string text) {
  const std::size_t first = text.find_first_not_of(kTrimSet);
  if (first != std::string::npos) text.erase(0, first);
  return text;
}

std::string TrimRight(std::string text) {
  const std::size_t last = text.find_last_not_of(kTrimSet);
  if (last != std::string::npos) text.erase(last + 1);
  return text;
}

void ParseHeaders(HandshakeRequest& request, std::string_view text) {
  // Without a NUL, find returns npos and min falls back to the size cap, so one expression covers
  // both limits.
  text = text.substr(0, std::min(text.find('\0'), kMaxRequestBytes));
  const auto lines = SplitLines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == 0) {
      request.requestLine = std::string(lines[0]);
      continue;
    }
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = TrimRight(std::string(lines[i].substr(0, colon)));
    // Origins are counted while parsing because GetHeader hands back a single value and could not
    // show that a second line was there.
    if (EqualsIgnoreCase(name, "Origin")) ++request.originCount;
    request.headers.emplace(std::move(name), TrimLeft(std::string(lines[i].substr(colon + 1))));
  }
}

bool CheckHeaders(HandshakeRequest& request, const std::vector<std::string>& allowedOrigins) {
  if (!EqualsIgnoreCase(GetHeader(request, 6), "websocket")) return false;
  const std::string connection = GetHeader(request, 3);
  // The whole value is compared, not a token list: these two spellings pass, and the same tokens
  // in another order do not.
  if (!EqualsIgnoreCase(connection, "upgrade") && !EqualsIgnoreCase(connection, "keep-alive, upgrade")) return false;

  const std::string version = GetHeader(request, 8);
  if (!version.empty()) {
    if (version != "13") return false;
    if (GetHeader(request, 9).empty()) {
      WriteLog("Sec-WebSocket-Key Missing");
      return false;
    }
  } else {
    // Zero is DecodeHixieKey's answer for an unusable key, so both must be non-zero.
    // BuildHandshakeAnswer later relies on that to recognise a hixie request.
    const std::uint32_t key1 = DecodeHixieKey(GetHeader(request, 10));
    const std::uint32_t key2 = DecodeHixieKey(GetHeader(request, 11));
    if (key1 == 0 || key2 == 0) return false;
    request.key1 = key1;
    request.key2 = key2;
  }
  if (!OriginAllowed(request, allowedOrigins)) {
    WriteLog("Origin Not Allowed : %s", GetHeader(request, 7).c_str());
    return false;
  }
  return true;
}

// Index 1 is the request line and 2 to 11 follow kNames in order, so 7 reads kNames[5], Origin. A
// missing header and an unknown index both give an empty string. Reordering kNames would change
// what every numbered call reads.
std::string GetHeader(const HandshakeRequest& request, int index) {
  static constexpr const char* kNames[] = {"Host", "Connection", "Pragma", "Cache-Control", "Upgrade", "Origin",
                                           "Sec-WebSocket-Version", "Sec-WebSocket-Key", "Sec-WebSocket-Key1",
                                           "Sec-WebSocket-Key2"};
  if (index == 1) return request.requestLine;
  if (index < 2 || index > 11) return {};
  const auto it = request.headers.find(kNames[index - 2]);
  return it == request.headers.end() ? std::string() : it->second;
}

// The key's number is its digits joined together, divided by its count of spaces. "3a6 0 0" has
// digits 3600 and two spaces, giving 1800. No spaces, more than twelve, or a remainder gives 0,
// which callers take as refusal.
std::uint32_t DecodeHixieKey(std::string_view key) {
  std::string digits;
  int spaces = 0;
  for (char c : key) {
    if (std::isdigit(static_cast<unsigned char>(c)) && digits.size() < kMaxKeyDigits) digits += c;
    if (c == ' ') ++spaces;
  }
  // Eleven digits can exceed 32 bits, so the number is held at 4294967295 and the final cast loses
  // nothing.
  const unsigned long long number = digits.empty() ? 0 : std::min(std::strtoull(digits.c_str(), nullptr, 10), 4294967295ULL);
  // The test for zero spaces must come first, as it keeps the modulo from dividing by zero.
  if (spaces == 0 || spaces > kMaxKeySpaces || number % static_cast<unsigned>(spaces) != 0) return 0;
  return static_cast<std::uint32_t>(number / static_cast<unsigned>(spaces));
}

int MakeAcceptKey(std::string_view key, std::string& accept) {
  // With the 36-character suffix, a key may have at most 223 characters.
  if (key.size() + kAcceptSuffix.size() >= kKeyBufferSize) return platform::kErrorInsufficientBuffer;
  const std::string joined = std::string(key) + std::string(kAcceptSuffix);
  unsigned char sha1[platform::DigestSize(platform::DigestKind::kSha1)];
  if (!platform::ComputeDigest(platform::DigestKind::kSha1, joined.data(), joined.size(), sha1)) {
    return platform::kNteFail;
  }
  unsigned char encoded[32] = {};
  // Twenty digest bytes become 28 Base64 characters plus a terminating NUL, which fit the 32-byte
  // buffer.
  const int length = EVP_EncodeBlock(encoded, sha1, 20);
  accept.assign(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
  return 0;
}

int BuildHandshakeAnswer(const std::string& requestText, bool tls, const std::vector<std::string>& allowedOrigins,
                         HandshakeAnswer& answer) {
  if (requestText.size() > kMaxRequestBytes) {
    WriteLog("Request Header Too Long : %d", static_cast<int>(requestText.size()));
    return kHandshakeRefused;
  }
  // Only the header part is searched, since the eight hixie key bytes after it are binary and may
  // contain zeros.
  if (HeaderPart(requestText).find('\0') != std::string_view::npos) {
    WriteLog("Request Header Has NUL");
    return kHandshakeRefused;
  }
  HandshakeRequest request;
  ParseHeaders(request, requestText);
  if (!CheckHeaders(request, allowedOrigins)) return kHandshakeRefused;
  if (request.key1 != 0 && request.key2 != 0) return BuildHixieAnswer(request, requestText, tls, answer);
  return BuildRfc6455Answer(request, answer);
}

// True means that no more bytes are needed, not that the request is acceptable. Once complete,
// later calls add nothing to the text.
bool UpgradeRequestReader::Feed(std::string_view bytes) {
  if (m_complete) return true;
  m_text.append(bytes);
  const std::size_t end = m_text.find("\r\n\r\n");
  const std::string_view headers = HeaderPart(m_text);
  if (m_text.size() > kMaxRequestBytes || headers.find('\0') != std::string_view::npos) {
    // An oversized request or one with a NUL counts as complete at once, so that
    // BuildHandshakeAnswer can refuse it without waiting for an ending.
    m_complete = true;
  } else if (end != std::string::npos) {
    // A hixie-76 request (no version, two keys) is followed by its eight key bytes.
    HandshakeRequest request;
    ParseHeaders(request, headers);
    const bool hixie = GetHeader(request, 8).empty() && !GetHeader(request, 10).empty() && !GetHeader(request, 11).empty();
    // If the blank line ends at byte 200, a hixie request is complete at 208 bytes, any other at
    // 200.
    m_complete = !hixie || m_text.size() - (end + 4) >= 8;
  }
  return m_complete;
}

int WebSocketHandshake(ClientConnection& connection, const std::string& requestText) {
  HandshakeAnswer answer;
  const int rc = BuildHandshakeAnswer(requestText, connection.isTls != 0, config::GetSettings().allowedOrigins, answer);
  if (rc != 0) return rc;
  if (const int sent = SendAnswerPart(connection, answer.text); sent != 0) return sent;
  if (!answer.proof.empty()) {
    if (const int sent = SendAnswerPart(connection, answer.proof); sent != 0) return sent;
  }
  // The framing is set only after every part is written, so a failed handshake leaves
  // connection.protocol as it was.
  connection.protocol = answer.protocol;
  return 0;
}
