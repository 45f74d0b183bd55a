#include "websocket/message_reader.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "config/settings.h"
#include "log/log.h"
#include "platform/text/codepage.h"
#include "protocol/json_text.h"

namespace {

constexpr std::uint64_t kSmallRest = 11;  // below this many missing bytes the payload is read byte by byte
constexpr std::uint64_t kMaxControlPayload = 125;

constexpr int kOpContinuation = 0x0;
constexpr int kOpText = 0x1;
constexpr int kOpBinary = 0x2;
constexpr int kOpClose = 0x8;
constexpr int kOpPing = 0x9;
constexpr int kOpPong = 0xA;

std::uint64_t BigEndian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

int AsLogInt(std::uint64_t value) { return static_cast<int>(value); }  // the log lines print 32 bits

// Thirty-two bytes as one vector (the GCC and clang vector extension).
using Bytes32 = std::uint8_t __attribute__((vector_size(32)));

// XORs payload bytes [from, end) with the masking key, whose phase is the byte's place in the
// payload: thirty-two bytes a step where it can.
void Unmask(char* payload, std::size_t from, std::size_t end, const unsigned char (&key)[4]) {
  unsigned char pattern[sizeof(Bytes32)];
  for (std::size_t i = 0; i < sizeof pattern; ++i) pattern[i] = key[(from + i) % 4];
  Bytes32 wide;
  std::memcpy(&wide, pattern, sizeof wide);
  std::size_t i = from;
  for (; i + sizeof(Bytes32) <= end; i += sizeof(Bytes32)) {
    Bytes32 bytes;
    std::memcpy(&bytes, payload + i, sizeof bytes);
    bytes ^= wide;
    std::memcpy(payload + i, &bytes, sizeof bytes);
  }
  for (; i < end; ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
}

// Appends masked payload bytes unmasked: a piece at a time, each XORed while the processor's
// first-level cache still holds it, instead of a pass over the whole payload once it is complete.
void AppendUnmasked(std::string& payload, std::string_view data, const unsigned char (&key)[4]) {
  constexpr std::size_t kPiece = 8 * 1024;
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    const std::size_t from = payload.size();
    payload.append(data.data() + at, std::min(kPiece, data.size() - at));
    Unmask(payload.data(), from, payload.size(), key);
  }
}

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The allowed range of the byte after the lead byte; the later ones are 0x80-0xBF.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

// Statuses a peer may put in a close frame: the ones defined for use on the wire (not 1004-1006,
// which are reserved or mean "no frame"; not 1015) and those of registered or private use.
bool IsSendableCloseStatus(std::uint16_t status) {
  return (status >= 1000 && status <= 1003) || (status >= 1007 && status <= 1014) ||
         (status >= 3000 && status <= 4999);
}

// Room for `more` bytes: the buffer doubles as bytes arrive, never past `most` (what the frame
// announced), so that its memory follows what has arrived rather than what a header claims.
// A frame's first room takes up to kFirstRoom at once, so that a message of that size is never
// copied into a larger buffer as it arrives.
constexpr std::size_t kFirstRoom = 128 * 1024;

// The room also holds the padding the JSON parser reads past a text's end, so that a whole
// message is read where it stands rather than copied first.
void MakeRoom(std::string& buffer, std::size_t more, std::uint64_t most) {
  const std::size_t need = buffer.size() + more;
  if (need <= buffer.capacity()) return;
  const std::size_t grown = std::max({need, 2 * buffer.capacity(), kFirstRoom});
  buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(most + kJsonTextPadding, grown)));
}

}  // namespace

std::uint16_t CloseFrameFault(std::string_view payload) {
  if (payload.empty()) return 0;
  if (payload.size() == 1) return kCloseProtocolError;
  const auto status = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                 static_cast<unsigned char>(payload[1]));
  if (!IsSendableCloseStatus(status)) return kCloseProtocolError;
  return IsUtf8(payload.substr(2)) ? 0 : kCloseInvalidText;
}

std::uint64_t MaxMessageBytes() { return config::GetSettings().maxMessageBytes; }

std::string Utf8ToAnsi(std::string_view text) { return platform::Utf8ToCodePage(text); }
std::string Utf8ToAnsiTaking(std::string&& text) { return platform::Utf8ToCodePageTaking(std::move(text)); }

Rfc6455Reader::Rfc6455Reader(bool tls, BudgetShare share)
    : m_tls(tls), m_maxMessage(MaxMessageBytes()), m_share(std::move(share)) {}

BudgetShare Rfc6455Reader::TakeMessageShare() { return std::exchange(m_share, m_share.Sibling()); }

std::size_t Rfc6455Reader::Wanted() const {
  if (m_inPayload) {
    if (m_passReads == 0) return 1;
    return static_cast<std::size_t>(std::min(m_passChunk, m_missing));
  }
  return m_tls ? 1 : m_headerNeed - m_headerHave;
}

ReadPhase Rfc6455Reader::Phase() const {
  if (m_inPayload) return m_passReads > 0 ? ReadPhase::kPayloadPass : ReadPhase::kPayloadByte;
  return m_headerHave > 0 ? ReadPhase::kHeader : ReadPhase::kIdle;
}

bool Rfc6455Reader::Busy() const { return m_headerHave > 0 || m_inPayload || m_messageOpen; }

ReadEvent Rfc6455Reader::Feed(std::string_view data, std::size_t& consumed) {
  consumed = 0;
  while (!m_failed && consumed < data.size()) {
    const ReadEvent event = Step(data.substr(consumed), consumed);
    if (event != ReadEvent::kNeedMore) return event;
  }
  return ReadEvent::kNeedMore;
}

ReadEvent Rfc6455Reader::Step(std::string_view data, std::size_t& consumed) {
  return m_inPayload ? TakePayload(data, consumed) : TakeHeader(data, consumed);
}

ReadEvent Rfc6455Reader::TakeHeader(std::string_view data, std::size_t& consumed) {
  const std::size_t take = std::min(data.size(), Wanted());
  std::copy_n(data.data(), take, m_header + m_headerHave);
  m_headerHave += take;
  consumed += take;
  if (m_headerHave < m_headerNeed) return ReadEvent::kNeedMore;
  if (m_headerNeed == 2) {
    if (!CheckFirstBytes()) return ReadEvent::kFail;
    if (m_headerHave < m_headerNeed) return ReadEvent::kNeedMore;
  }
  return HeaderComplete();
}

// The first two bytes decide the header's size; a frame no page may send is refused here, before
// any more of it is read.
bool Rfc6455Reader::CheckFirstBytes() {
  if (m_tls) WriteLog("[0x%02X], [0x%02X]", m_header[0], m_header[1]);
  const int code = m_header[1] & 0x7F;
  WriteLog("Payload Length : %d", code);
  const int opcode = m_header[0] & 0x0F;
  const bool final = (m_header[0] & 0x80) != 0;
  const bool control = (opcode & 0x8) != 0;
  if ((m_header[0] & 0x70) != 0) return Refuse("RSV bits set");
  if (opcode > kOpBinary && opcode != kOpClose && opcode != kOpPing && opcode != kOpPong) {
    return Refuse("reserved opcode");
  }
  if ((m_header[1] & 0x80) == 0) return Refuse("unmasked client frame");
  if (control && (code > static_cast<int>(kMaxControlPayload) || !final)) {
    return Refuse("control frame fragmented or over 125 bytes");
  }
  if (opcode == kOpContinuation && !m_messageOpen) return Refuse("continuation without a message");
  if ((opcode == kOpText || opcode == kOpBinary) && m_messageOpen) {
    return Refuse("new message inside a fragmented one");
  }
  m_headerNeed = 2 + (code == 127 ? 8 : code == 126 ? 2 : 0) + 4;
  return true;
}

ReadEvent Rfc6455Reader::HeaderComplete() {
  const int code = m_header[1] & 0x7F;
  const std::uint64_t length = code == 127 ? BigEndian(m_header + 2, 8) : code == 126 ? BigEndian(m_header + 2, 2)
                                                                                      : static_cast<std::uint64_t>(code);
  const int opcode = m_header[0] & 0x0F;
  WriteLog("Data Size = %d", AsLogInt(std::min<std::uint64_t>(length, INT64_MAX)));
  WriteLog("OPCODE = 0x%02X", opcode);
  if ((opcode & 0x8) == 0) {
    if (!m_messageOpen) m_share.Release();  // a message that was not taken is done with
    // Any upper byte of a 64-bit length set reads as too long: such a frame ends the connection.
    if (length > m_maxMessage - std::min<std::uint64_t>(m_pending.size(), m_maxMessage)) {
      WriteLog("Message Size Limit Exceeded : %d", AsLogInt(std::min<std::uint64_t>(length, INT32_MAX)));
      return Fail(kCloseMessageTooBig, "message too big");
    }
  }
  m_inPayload = true;
  m_length = length;
  m_missing = length;
  if (length == 0) return FrameComplete();
  WriteLog("CompleteRecvData : nRecvDataSize: %d , nBufferSize : %d", AsLogInt(length), kPayloadChunk);
  m_passChunk = kPayloadChunk;
  m_passReads = length / m_passChunk;
  if (m_passReads == 0) NextPass();
  return ReadEvent::kNeedMore;
}

// After a pass: one read of the rest less one byte while 11 or more are missing, then bytes.
void Rfc6455Reader::NextPass() {
  if (m_missing < kSmallRest) {
    m_passReads = 0;
    return;
  }
  m_passChunk = m_missing - 1;
  m_passReads = m_missing / m_passChunk;
  WriteLog("CompleteRecvData : nRecvDataSize: %d , nBufferSize : %d", AsLogInt(m_missing), AsLogInt(m_passChunk));
}

ReadEvent Rfc6455Reader::TakePayload(std::string_view data, std::size_t& consumed) {
  const std::size_t take = std::min(data.size(), Wanted());
  // Control frames (at most 125 bytes) are not counted; message bytes are, as they arrive.
  const bool control = (m_header[0] & 0x8) != 0;
  if (!control && !m_share.Grow(take)) {
    WriteLog("Message Memory Budget Exceeded : %d", AsLogInt(std::min<std::uint64_t>(m_share.Held() + take, INT32_MAX)));
    return Fail(kCloseTryAgainLater, "the user's messages over their budget");
  }
  MakeRoom(m_payload, take, m_length);
  unsigned char key[4];
  std::copy_n(m_header + m_headerNeed - 4, 4, key);
  AppendUnmasked(m_payload, data.substr(0, take), key);
  consumed += take;
  m_missing -= take;
  if (m_passReads > 0) {
    WriteLog("CompleteRecvData_Recv : %d", static_cast<int>(take));
    if (--m_passReads == 0 && m_missing > 0) NextPass();
  }
  return m_missing == 0 ? FrameComplete() : ReadEvent::kNeedMore;
}

ReadEvent Rfc6455Reader::FrameComplete() {
  const int opcode = m_header[0] & 0x0F;
  const bool final = (m_header[0] & 0x80) != 0;
  std::string payload = std::move(m_payload);
  ResetFrame();
  switch (opcode) {
    case kOpPing: m_control = std::move(payload); return ReadEvent::kPing;
    case kOpPong: return ReadEvent::kNeedMore;
    case kOpClose:
      WriteLog("WebSocket Close");
      // A close that names a status no peer may send, or whose reason is not text, is answered
      // as a protocol failure: its status is never echoed.
      if (const std::uint16_t fault = CloseFrameFault(payload); fault != 0) return Fail(fault, "bad close frame");
      m_control = std::move(payload);
      return ReadEvent::kClose;
    default: break;
  }
  if (m_pending.empty()) {
    m_pending = std::move(payload);
  } else {
    m_pending += payload;
  }
  if (!final) {
    m_messageOpen = true;
    return ReadEvent::kNeedMore;
  }
  m_messageOpen = false;
  // The converted form is no longer than the text; both are held while it is made.
  if (!m_share.Grow(m_pending.size())) {
    WriteLog("Message Memory Budget Exceeded : %d", AsLogInt(std::min<std::size_t>(m_share.Held() + m_pending.size(), INT32_MAX)));
    return Fail(kCloseTryAgainLater, "the user's messages over their budget");
  }
  m_message = Utf8ToAnsiTaking(std::move(m_pending));
  WriteLog("ALL Data Convert : %d\n", AsLogInt(m_message.size()));
  std::string().swap(m_pending);
  m_share.Resize(m_message.size());  // the message alone from here on
  return ReadEvent::kMessage;
}

bool Rfc6455Reader::Refuse(const char* what) {
  Fail(kCloseProtocolError, what);
  return false;
}

ReadEvent Rfc6455Reader::Fail(std::uint16_t status, const char* what) {
  WriteLog("WebSocket Protocol Error : %s", what);
  m_failStatus = status;
  m_failed = true;
  std::string().swap(m_pending);
  std::string().swap(m_payload);
  m_share.Release();
  return ReadEvent::kFail;
}

void Rfc6455Reader::ResetFrame() {
  m_headerHave = 0;
  m_headerNeed = 2;
  m_inPayload = false;
  m_missing = 0;
  m_passReads = 0;
  m_payload.clear();
}

void Rfc6455Reader::LogHeaderFailure() const {
  WriteLog("Data Size = %d", -1);
  WriteLog("OPCODE = 0x%02X", m_headerHave > 0 ? (m_header[0] & 0x0F) : 0);
  WriteLog("WebSocket Close");
}

HixieReader::HixieReader(BudgetShare share) : m_maxMessage(MaxMessageBytes()), m_share(std::move(share)) {}

BudgetShare HixieReader::TakeMessageShare() { return std::exchange(m_share, m_share.Sibling()); }

ReadEvent HixieReader::Feed(std::string_view data, std::size_t& consumed) {
  consumed = 0;
  while (!m_failed && consumed < data.size()) {
    if (!m_inText) {
      const auto type = static_cast<unsigned char>(data[consumed++]);
      if (type >= 0x80) {
        WriteLog("OTHER TYPE[%02X]", type);
        return ReadEvent::kClose;
      }
      m_inText = true;
      continue;
    }
    const std::string_view rest = data.substr(consumed);
    const std::size_t end = rest.find('\xFF');
    const std::size_t text = std::min(end, rest.size());
    if (m_pending.size() + text > m_maxMessage || !m_share.Grow(text)) {
      WriteLog("Message Size Limit Exceeded : %d", static_cast<int>(std::min<std::size_t>(m_pending.size() + text, INT32_MAX)));
      m_failed = true;
      std::string().swap(m_pending);
      m_share.Release();
      return ReadEvent::kFail;
    }
    m_pending.append(rest.data(), text);
    consumed += text;
    if (end == std::string_view::npos) return ReadEvent::kNeedMore;
    ++consumed;  // the 0xFF
    m_message = Utf8ToAnsiTaking(std::move(m_pending));
    std::string().swap(m_pending);
    m_share.Resize(m_message.size());
    m_inText = false;
    return ReadEvent::kMessage;
  }
  return ReadEvent::kNeedMore;
}
