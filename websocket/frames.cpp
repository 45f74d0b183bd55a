#include "websocket/frames.h"

#include <algorithm>
#include <vector>

#include "log/log.h"
#include "platform/codepage.h"
#include "websocket/stream.h"

namespace {

constexpr int kSmallRest = 11;  // below this many missing bytes the payload is read byte by byte

// Reads exactly `size` header bytes (one TLS call per byte); false when the stream closes, fails
// or stalls first.
bool ReadHeaderBytes(const Transport& t, unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t ask = t.tls ? 1 : size - done;
    const IoResult r = ReadWaiting(t, out + done, ask, false);
    if (r.status != IoStatus::kDone) {
      if (t.tls) WriteLog("SSL_get_error : %d", r.code);
      return false;
    }
    done += static_cast<std::size_t>(r.count);
  }
  return true;
}

std::uint64_t BigEndian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// One payload read of up to `want` bytes, waiting while the stream would block. Returns the
// count, or sets `failure` (4102 for a close or stall, else the read's code) and returns 0.
long ReadPayloadPart(const Transport& t, char* buffer, std::size_t want, const char* retryLine, int& failure) {
  for (;;) {
    const IoResult r = ReadSome(t, buffer, want, false);
    if (r.status == IoStatus::kDone) return r.count;
    if (r.status == IoStatus::kClosed) {
      failure = kPayloadIncomplete;
      return 0;
    }
    if (r.status == IoStatus::kFailed) {
      failure = r.code;
      return 0;
    }
    if (t.tls) WriteLog(retryLine, r.code, -1);
    if (WaitForTransport(t, r.wantWrite) != 0) {
      failure = kPayloadIncomplete;
      return 0;
    }
  }
}

}  // namespace

int Read(ClientConnection& connection, char* buffer, int size, bool retry) {
  const Transport t = connection.transport();
  for (;;) {
    const IoResult r = ReadSome(t, buffer, static_cast<std::size_t>(size), false);
    if (r.status == IoStatus::kDone) return static_cast<int>(r.count);
    if (r.status == IoStatus::kClosed) {
      if (t.tls) WriteLog("%d, WebSocketServer::ReadZero = %d", r.code, 0);
      return 0;
    }
    if (!retry) return -1;
    if (t.tls) WriteLog("%d, WebSocketServer::Read = %d", r.code, -1);
    if (r.status != IoStatus::kWouldBlock || WaitForTransport(t, r.wantWrite) != 0) return -1;
  }
}

std::int64_t ReadFrameHeader(const Transport& t, unsigned char maskingKey[4], unsigned char& firstByte) {
  unsigned char header[14] = {};
  if (!ReadHeaderBytes(t, header, 2)) return -1;
  if (t.tls) WriteLog("[0x%02X], [0x%02X]", header[0], header[1]);
  firstByte = header[0];
  const int code = header[1] & 0x7F;
  WriteLog("Payload Length : %d", code);

  std::uint64_t length = static_cast<std::uint64_t>(code);
  unsigned char* key = header + 2;
  if (code == 127) {
    if (!ReadHeaderBytes(t, header + 2, 12)) return -1;
    length = BigEndian(header + 2, 8);
    key = header + 10;
  } else if (code == 126) {
    if (!ReadHeaderBytes(t, header + 2, 6)) return -1;
    length = BigEndian(header + 2, 2);
    key = header + 4;
  } else if (!ReadHeaderBytes(t, header + 2, 4)) {
    return -1;
  }
  std::copy_n(key, 4, maskingKey);
  // Lengths of 2^63 and more are no frame a page can send; they read as the largest value.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(length, INT64_MAX));
}

int CompleteRecvData(const Transport& t, std::int64_t length, std::string& payload, int chunkSize) {
  WriteLog("CompleteRecvData : nRecvDataSize: %d , nBufferSize : %d", static_cast<int>(length), chunkSize);
  if (length < 1) return kNothingToRead;
  std::int64_t missing = length;
  std::int64_t passLength = length;
  int passChunk = chunkSize;
  int failure = 0;
  while (missing >= kSmallRest) {
    const std::int64_t reads = passChunk > 0 ? passLength / passChunk : 0;
    for (std::int64_t i = 0; i < reads && missing > 0; ++i) {
      // Read into the payload's own tail: a later pass may ask for more than the first pass's
      // chunk, so no fixed buffer of that size can take it.
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(passChunk, missing));
      const std::size_t start = payload.size();
      payload.resize(start + want);
      const long n = ReadPayloadPart(t, payload.data() + start, want, "Error = %d, Return_1 = %d", failure);
      payload.resize(start + static_cast<std::size_t>(n));
      WriteLog("CompleteRecvData_Recv : %d", static_cast<int>(n));
      if (n == 0) return failure;
      missing -= n;
    }
    if (missing < kSmallRest) break;
    passLength = missing;
    passChunk = static_cast<int>(std::min<std::int64_t>(missing - 1, INT32_MAX));
    WriteLog("CompleteRecvData : nRecvDataSize: %d , nBufferSize : %d", static_cast<int>(passLength), passChunk);
  }
  while (missing > 0) {
    char byte = 0;
    if (ReadPayloadPart(t, &byte, 1, "Error = %d, Return_2 = %d", failure) == 0) {
      return failure == kPayloadIncomplete || failure == 0 ? kPayloadIncomplete : failure;
    }
    payload += byte;
    --missing;
  }
  return 0;
}

bool AssembleMessage(ClientConnection& connection, std::string& payload, std::int64_t length, unsigned char firstByte,
                     const unsigned char maskingKey[4], std::string& message) {
  const auto count = static_cast<std::size_t>(std::clamp<std::int64_t>(length, 0, static_cast<std::int64_t>(payload.size())));
  for (std::size_t i = 0; i < count; ++i) payload[i] = static_cast<char>(payload[i] ^ maskingKey[i % 4]);
  connection.pendingText.append(payload, 0, count);
  if (firstByte == 0x00 || firstByte == 0x01) return false;
  const std::string converted = Utf8ToAnsi(connection.pendingText);
  WriteLog("ALL Data Convert : %s\n", converted.c_str());
  message += converted;
  connection.pendingText.clear();
  return true;
}

int ReadHixieFrameType(ClientConnection& connection, bool& frameStart) {
  if (!frameStart) return kHixieInsideFrame;
  char byte = 0;
  const int n = Read(connection, &byte, 1, true);
  if (n < 0) return -1;
  if (n == 0) {
    WriteLog("Recv Data size: %d", 0);
    return kNothingToRead;
  }
  const auto type = static_cast<unsigned char>(byte);
  if (type < 0x80) {
    frameStart = false;
    return 0;
  }
  WriteLog("OTHER TYPE[%02X]", type);
  frameStart = true;
  return kHixieNotText;
}

int ReadHixieText(ClientConnection& connection, std::string& message) {
  const Transport t = connection.transport();
  std::vector<char> buffer(kHixieReadSize + 1, '\0');
  // Look first, then take only this frame's bytes: a next frame in the same read stays queued.
  const IoResult seen = ReadWaiting(t, buffer.data(), kHixieReadSize, true);
  if (seen.status == IoStatus::kClosed) return kNothingToRead;
  if (seen.status != IoStatus::kDone) return -1;
  const auto available = static_cast<std::size_t>(seen.count);
  const auto end = std::find(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(available), '\xFF');
  const auto textSize = static_cast<std::size_t>(end - buffer.begin());
  const std::size_t take = textSize < available ? textSize + 1 : available;
  const IoResult got = ReadWaiting(t, buffer.data(), take, false);
  if (got.status != IoStatus::kDone || static_cast<std::size_t>(got.count) != take) return -1;

  if (connection.pendingText.size() + textSize > kMaxMessageBytes) {
    WriteLog("Message Size Limit Exceeded : %d", static_cast<int>(connection.pendingText.size() + textSize));
    return kNothingToRead;
  }
  connection.pendingText.append(buffer.data(), textSize);
  if (textSize == available) return kHixieTextUnfinished;
  message = Utf8ToAnsi(connection.pendingText);
  connection.pendingText.clear();
  return 0;
}

std::string MakeFrameHeader(std::uint64_t length) {
  std::string header(1, '\x81');
  if (length <= 125) {
    header += static_cast<char>(length);
  } else if (length <= 0xFFFF) {
    header += '\x7E';
    for (int shift = 8; shift >= 0; shift -= 8) header += static_cast<char>((length >> shift) & 0xFF);
  } else {
    header += '\x7F';
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((length >> shift) & 0xFF);
  }
  return header;
}

int Server_Send(const Transport& t, const char* text, std::size_t length) {
  std::string frame = MakeFrameHeader(length);
  if (length > 65536) WriteLog("[%s] (%d) nInDataSize > 65536 ", "WebSocketServer::Server_Send", __LINE__);
  frame.append(text, length);
  if (t.tls) WriteLog("SSL Send Sock Data");
  const int rc = WriteFully(t, frame.data(), frame.size());
  if (rc != 0 && t.tls) WriteLog("SSL write error %d\n", rc);
  return rc;
}

long SendRaw(ClientConnection& connection, const void* bytes, std::size_t count) {
  return WriteFully(connection.transport(), bytes, count) == 0 ? static_cast<long>(count) : -1;
}

std::string Utf8ToAnsi(std::string_view text) { return platform::Utf8ToCodePage(text); }
