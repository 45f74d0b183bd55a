/*
 * Checks how the text of a WebSocket upgrade request becomes an answer or a refusal, for RFC 6455
 * and for the older hixie-76 draft. Two builders write complete requests, and Answer passes them
 * to BuildHandshakeAnswer with a fixed list of allowed origins. The steps beneath it (accept key,
 * hixie key decoding, header parsing, trimming) are also called directly, so a fault there can be
 * told from one in the whole. UpgradeRequestReader comes earlier in the flow: once Feed returns
 * true, its Text() goes through the same Answer. The tests share only constant data and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include "websocket/handshake.h"

namespace {

// The near misses in the origin tests (port 808, port 8081, a longer host name) are written
// against these two entries, so a change here can make those cases pass for the wrong reason.
const std::vector<std::string> kOrigins = {"http://127.0.0.1:8080", "https://localhost:8443"};

// Each header in extraHeaders must bring its own line ending, because only the blank line that
// ends the headers is added after it. With an empty argument the request is complete but has no
// Origin.
std::string Rfc6455Request(const std::string& extraHeaders) {
  return "GET /chat HTTP/1.1\r\nHost: 127.0.0.1:51631\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extraHeaders + "\r\n";
}

// The draft's own example request.
std::string HixieRequest(const std::string& origin, const std::string& host = "example.com") {
  // The eight bytes after the blank line are the third part of the hixie-76 key. They belong to no
  // header, so they must stay the last bytes of the string: other tests cut or replace them by
  // counting back from its end.
  return "GET /demo HTTP/1.1\r\nHost: " + host +
         "\r\nConnection: Upgrade\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nSec-WebSocket-Protocol: sample\r\n"
         "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nOrigin: " +
         origin + "\r\n\r\n^n:ds[4U";
}

int Answer(const std::string& request, HandshakeAnswer& answer, bool tls = false) {
  return BuildHandshakeAnswer(request, tls, kOrigins, answer);
}

// An empty AllowedOrigins (the built-in default) allows no page at all, over either version.
TEST(Handshake, EmptyOriginListRefusesEveryOrigin) {
  HandshakeAnswer answer;
  // The first origin is one that kOrigins allows, which shows that the list decides here and not
  // the form of the value.
  for (const char* origin : {"http://127.0.0.1:8080", "https://bank.example", "null", ""}) {
    const std::string header = std::string("Origin: ") + origin + "\r\n";
    EXPECT_EQ(BuildHandshakeAnswer(Rfc6455Request(header), false, {}, answer), kHandshakeRefused) << origin;
    EXPECT_EQ(BuildHandshakeAnswer(HixieRequest(origin), false, {}, answer), kHandshakeRefused) << origin;
  }
  EXPECT_EQ(BuildHandshakeAnswer(Rfc6455Request(""), false, {}, answer), kHandshakeRefused) << "no Origin";
}

TEST(Handshake, AcceptKeyIsTheOneOfTheProtocol) {
  std::string accept;
  ASSERT_EQ(MakeAcceptKey("dGhlIHNhbXBsZSBub25jZQ==", accept), 0);
  EXPECT_EQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

  HandshakeAnswer answer;
  // This request carries the same key as the direct call above, so the accept value in the answer
  // must be the same one.
  ASSERT_EQ(Answer(Rfc6455Request("Origin: http://127.0.0.1:8080\r\n"), answer), 0);
  EXPECT_EQ(answer.protocol, kProtocolRfc6455);
  EXPECT_EQ(answer.text,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  EXPECT_TRUE(answer.proof.empty());
}

TEST(Handshake, HixieAnswerIsTheDraftExample) {
  HandshakeAnswer answer;
  ASSERT_EQ(Answer(HixieRequest("http://127.0.0.1:8080"), answer), 0);
  EXPECT_EQ(answer.protocol, kProtocolHixie76);
  // The proof is the MD5 digest of both decoded keys, as big-endian 32-bit numbers, followed by
  // the eight trailing bytes. Here the keys are 829309203 and 259970620. The 16 bytes are kept
  // apart from the answer's text.
  EXPECT_EQ(answer.proof, "8jKS'y:G*Co,Wxa-");
  EXPECT_EQ(answer.text,
            "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Location: ws://example.com/\r\nSec-WebSocket-Origin: http://127.0.0.1:8080\r\n\r\n");
  // The same request over TLS must change the scheme to wss, as the request itself does not say
  // which transport carried it.
  ASSERT_EQ(Answer(HixieRequest("http://127.0.0.1:8080"), answer, true), 0);
  EXPECT_NE(answer.text.find("Sec-WebSocket-Location: wss://example.com/\r\n"), std::string::npos);
}

// A key's digits are joined into one number, which is divided by the count of its spaces. "12998 5
// Y3 1  .P00" gives 1299853100 and 5 spaces, so 259970620. A key without spaces has no divisor and
// yields 0, as does one that leaves a remainder.
TEST(Handshake, HixieKeyDecoding) {
  struct Case {
    const char* key;
    std::uint32_t expected;
  } cases[] = {
      {"18x 6]8vM;54 *(5:  {   U1]8  z [  8", 155712099},
      {"1_ tx7X d  <  nw  334J702) 7]o}` 0", 173347027},
      {"4 @1  46546xW%0l 1 5", 829309203},
      {"12998 5 Y3 1  .P00", 259970620},
      {"12345678", 0},                        // no space
      {"7 ", 7},
      {"7  ", 0},                             // 7 is not a multiple of 2
      {"12             ", 0},                // 13 spaces
      {"12            ", 1},                 // 12 spaces
      {"99999999999999 1", 4294967295u},     // 11 digits read, capped
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHixieKey(c.key), c.expected) << c.key;
}

TEST(Handshake, UpgradeChecks) {
  // The requests with a NUL byte are built with an explicit length (145 and 151), since a string
  // made from a plain literal would end at the NUL and the case would test a shorter request.
  // Editing their text means counting again.
  struct Case {
    const char* name;
    std::string request;
    bool accepted;
  } cases[] = {
      {"plain", Rfc6455Request("Origin: http://127.0.0.1:8080\r\n"), true},
      {"keep-alive first",
       "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Key: a\r\n"
       "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:8080\r\n\r\n",
       true},
      {"upgrade first",
       "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade, keep-alive\r\nSec-WebSocket-Key: a\r\n"
       "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:8080\r\n\r\n",
       false},
      {"letter case of values",
       "GET / HTTP/1.1\r\nUpgrade: WEBSOCKET\r\nConnection: UPGRADE\r\nSec-WebSocket-Key: a\r\n"
       "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:8080\r\n\r\n",
       true},
      {"version 8",
       "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a\r\n"
       "Sec-WebSocket-Version: 8\r\nOrigin: http://127.0.0.1:8080\r\n\r\n",
       false},
      {"header names in any letter case",
       "GET / HTTP/1.1\r\nupgrade: websocket\r\nCONNECTION: Upgrade\r\nsec-websocket-key: a\r\n"
       "Sec-Websocket-Version: 13\r\norigin: http://127.0.0.1:8080\r\n\r\n",
       true},
      {"no Sec-WebSocket-Key",
       "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:8080\r\n\r\n",
       false},
      {"NUL byte in the headers",
       std::string("GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a\r\n"
                   "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:8080\r\nX: \0\r\n\r\n", 145),
       false},
      {"NUL byte hides the origin",
       std::string("GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a\r\n"
                   "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:8080\0http://evil\r\n\r\n", 151),
       false},
      {"leading blanks",
       "GET / HTTP/1.1\r\nUpgrade:   \twebsocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: a\r\n"
       "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:8080\r\n\r\n",
       true},
      {"trailing blanks",
       "GET / HTTP/1.1\r\nUpgrade: websocket  \r\nConnection: Upgrade\r\nSec-WebSocket-Key: a\r\n"
       "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:8080\r\n\r\n",
       false},
      {"no version and no keys",
       "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nOrigin: http://127.0.0.1:8080\r\n\r\n", false},
      {"not an upgrade", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"empty", "", false},
      {"hixie key not a multiple",
       "GET / HTTP/1.1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key1: 7  \r\n"
       "Sec-WebSocket-Key2: 4 @1  46546xW%0l 1 5\r\nOrigin: http://127.0.0.1:8080\r\n\r\n12345678",
       false},
  };
  for (const auto& c : cases) {
    HandshakeAnswer answer;
    // Comparing with the exact refusal code, not just with nonzero, keeps a different error such
    // as 122 from counting as a refusal.
    EXPECT_EQ(Answer(c.request, answer), c.accepted ? 0 : kHandshakeRefused) << c.name;
  }
}

// The origin check is the only gate between any web page and the products.
TEST(Handshake, OriginGateHoldsForEveryWayOfWritingIt) {
  // The value must match a whole list entry apart from letter case, so neither a shorter nor a
  // longer string will do. A second Origin line is refused even when both are allowed, which
  // leaves no question of which one counts.
  struct Case {
    const char* name;
    std::string originLines;
    bool accepted;
  } cases[] = {
      {"allowed", "Origin: http://127.0.0.1:8080\r\n", true},
      {"second allowed", "Origin: https://localhost:8443\r\n", true},
      {"letter case of the value", "Origin: HTTPS://LocalHost:8443\r\n", true},
      {"leading blanks are trimmed", "Origin:  \t http://127.0.0.1:8080\r\n", true},
      {"other origin", "Origin: http://evil.example\r\n", false},
      {"other port", "Origin: http://127.0.0.1:8081\r\n", false},
      {"prefix of an allowed one", "Origin: http://127.0.0.1:808\r\n", false},
      {"allowed one as a prefix", "Origin: http://127.0.0.1:8080.evil.example\r\n", false},
      {"trailing blank", "Origin: http://127.0.0.1:8080 \r\n", false},
      {"missing", "", false},
      {"empty", "Origin: \r\n", false},
      {"null", "Origin: null\r\n", false},
      {"name in lower case", "origin: http://127.0.0.1:8080\r\n", true},
      {"repeated in another letter case", "Origin: http://127.0.0.1:8080\r\nORIGIN: http://evil.example\r\n", false},
      {"repeated, bad one first", "Origin: http://evil.example\r\nOrigin: http://127.0.0.1:8080\r\n", false},
      {"repeated, good one first", "Origin: http://127.0.0.1:8080\r\nOrigin: http://evil.example\r\n", false},
      {"repeated, both good", "Origin: http://127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080\r\n", false},
      {"list of origins", "Origin: http://127.0.0.1:8080, http://evil.example\r\n", false},
      {"other header carries it", "Sec-WebSocket-Origin: http://127.0.0.1:8080\r\n", false},
  };
  for (const auto& c : cases) {
    HandshakeAnswer answer;
    EXPECT_EQ(Answer(Rfc6455Request(c.originLines), answer), c.accepted ? 0 : kHandshakeRefused) << c.name;
  }
  HandshakeAnswer answer;
  EXPECT_EQ(BuildHandshakeAnswer(Rfc6455Request("Origin: \r\n"), false, {""}, answer), kHandshakeRefused);
  // "null" gets no special treatment: it is refused above because kOrigins lacks it, and accepted
  // here because the list names it.
  EXPECT_EQ(BuildHandshakeAnswer(Rfc6455Request("Origin: null\r\n"), false, {"null"}, answer), 0);
}

TEST(Handshake, OversizedInputsAreRefused) {
  HandshakeAnswer answer;
  // The padding line alone is 1109 bytes, while the rest of the request is acceptable, so the size
  // is what causes the refusal.
  const std::string padding = "X-Pad: " + std::string(1100, 'a') + "\r\n";
  EXPECT_EQ(Answer(Rfc6455Request("Origin: http://127.0.0.1:8080\r\n" + padding), answer), kHandshakeRefused);

  // The key with its suffix must fit in 259 characters.
  std::string accept;
  // The suffix that RFC 6455 appends has 36 characters: 223 + 36 = 259 just fits, 224 + 36 = 260
  // does not.
  EXPECT_EQ(MakeAcceptKey(std::string(223, 'k'), accept), 0);
  EXPECT_EQ(MakeAcceptKey(std::string(224, 'k'), accept), 122);
  // This request is about 540 bytes, short enough to get as far as the accept key. The error of
  // that step then comes back unchanged as 122 instead of kHandshakeRefused.
  const std::string longKey =
      "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + std::string(400, 'k') +
      "\r\nSec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:8080\r\n\r\n";
  EXPECT_EQ(Answer(longKey, answer), 122);

  // A hixie-76 answer over 255 characters (a long Host) is refused: 163 characters and the Host.
  EXPECT_EQ(Answer(HixieRequest("http://127.0.0.1:8080", std::string(92, 'h')), answer), 0);
  // 163 + 92 = 255 is the last length that fits and 163 + 93 = 256 the first that does not. The 16
  // proof bytes are not part of this sum.
  EXPECT_EQ(Answer(HixieRequest("http://127.0.0.1:8080", std::string(93, 'h')), answer), kHandshakeRefused);

  // The eight key bytes missing or short.
  std::string shortKey = HixieRequest("http://127.0.0.1:8080");
  shortKey.pop_back();
  EXPECT_EQ(Answer(shortKey, answer), kHandshakeRefused);
}

// The request is collected over as many reads as it takes; it is judged once its headers (and a
// hixie-76 request's eight key bytes) are in, or as soon as it can no longer be accepted.
TEST(Handshake, UpgradeRequestArrivesInPieces) {
  const std::string rfc = Rfc6455Request("Origin: http://127.0.0.1:8080\r\n");
  const std::string hixie = HixieRequest("http://127.0.0.1:8080");
  // NUL bytes among the hixie key bytes are ordinary key bytes.
  const std::string hixieNulKey = hixie.substr(0, hixie.size() - 8) + std::string("\0\0\0\0\0\0\0\0", 8);
  for (const std::string& request : {rfc, hixie, hixieNulKey}) {
    // One byte at a time splits the request at each possible place, including inside the line
    // endings that close the headers; the last size delivers it in one read.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{100}, request.size()}) {
      UpgradeRequestReader reader;
      std::size_t at = 0;
      bool whole = false;
      // The step is added even after the Feed that returns true, so a request judged on its last
      // piece leaves the position at or past the end. A smaller value means the reader stopped
      // early.
      for (; at < request.size() && !whole; at += piece) whole = reader.Feed(std::string_view(request).substr(at, piece));
      EXPECT_TRUE(whole) << piece;
      EXPECT_GE(at, request.size()) << "judged before the end, piece " << piece;
      HandshakeAnswer answer;
      EXPECT_EQ(Answer(reader.Text(), answer), 0) << piece;
    }
  }
  // True from Feed means that reading can stop, not that the request is good: the overlong one and
  // the one with a NUL give true although their headers never end.
  struct Case {
    const char* name;
    std::string bytes;
    bool whole;
  } cases[] = {
      {"headers not ended", rfc.substr(0, rfc.size() - 2), false},
      {"hixie key bytes short", hixie.substr(0, hixie.size() - 1), false},
      {"longer than 1023 bytes", "GET / HTTP/1.1\r\nX: " + std::string(1100, 'x'), true},
      {"NUL in the headers", std::string("GET / HTTP/1.1\r\nX: \0", 20), true},
  };
  for (const auto& c : cases) {
    // A reader keeps the bytes it was fed, so each case needs a new one.
    UpgradeRequestReader reader;
    EXPECT_EQ(reader.Feed(c.bytes), c.whole) << c.name;
  }
}

TEST(Handshake, ParsingRules) {
  HandshakeRequest request;
  const char text[] =
      "GET /x HTTP/1.1\r\n\r\nHost : a\r\nHost: b\r\nno colon here\nPragma:no-cache\r\r\n"
      "Upgrade: websocket\0Origin: hidden\r\n";
  // The length comes from the array, less its terminator, so the NUL inside the text reaches the
  // parser. Without it the text would end there and the check on header 7 would prove nothing.
  ParseHeaders(request, std::string(text, sizeof text - 1));
  // The request line is stored like a header, under number 1. The empty line after it does not end
  // the parsing, as the headers below it are still found.
  EXPECT_EQ(GetHeader(request, 1), "GET /x HTTP/1.1");
  EXPECT_EQ(GetHeader(request, 2), "a");  // first value stays; name trimmed on the right
  // No blank is needed after the colon, and the doubled carriage return does not reach the value.
  EXPECT_EQ(GetHeader(request, 4), "no-cache");
  EXPECT_EQ(GetHeader(request, 6), "websocket");
  EXPECT_EQ(GetHeader(request, 7), "");  // after the zero byte nothing is read
  EXPECT_EQ(GetHeader(request, 0), "");
  EXPECT_EQ(GetHeader(request, 12), "");

  EXPECT_EQ(TrimLeft(" \t\v\nabc \n"), "abc \n");
  EXPECT_EQ(TrimRight(" abc \t\v\n"), " abc");
  EXPECT_EQ(TrimRight("abc\r"), "abc\r");  // carriage return is not trimmed
  EXPECT_EQ(TrimLeft("   "), "   ");       // only blanks: unchanged
  EXPECT_EQ(TrimRight(""), "");
}

}  // namespace
