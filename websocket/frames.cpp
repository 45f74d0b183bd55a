/*
 * Builds server frames as byte strings and writes them through WriteFully. A text reply puts
 * header and payload into one buffer, and a failed write comes back as a system code from
 * Server_Send or as -1 from SendRaw.
 */
#include "websocket/frames.h"

#include "log/log.h"
#include "websocket/stream.h"

std::string MakeFrameHeader(std::uint64_t length) {
  std::string header(1, '\x81');
  if (length <= 125) {
    header += static_cast<char>(length);
  } else if (length <= 0xFFFF) {
    // 0x7E announces a 16-bit length, high byte first: 300 bytes give the header 81 7E 01 2C.
    header += '\x7E';
    for (int shift = 8; shift >= 0; shift -= 8) header += static_cast<char>((length >> shift) & 0xFF);
  } else {
    header += '\x7F';
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((length >> shift) & 0xFF);
  }
  return header;
}

std::string MakePongFrame(std::string_view payload) {
  std::string frame = "\x8A";
  frame += static_cast<char>(payload.size());
  frame += payload;
  return frame;
}

std::string MakeCloseFrame(std::uint16_t status) {
  // The explicit size 2 keeps the zero length byte, which would otherwise end the string after
  // 0x88.
  if (status == 0) return std::string("\x88\x00", 2);
  std::string frame("\x88\x02", 2);
  frame += static_cast<char>(status >> 8);
  frame += static_cast<char>(status & 0xFF);
  return frame;
}

std::uint16_t CloseStatusOf(std::string_view payload) {
  if (payload.size() < 2) return 0;
  // The casts keep a byte above 0x7F from turning negative; 03 E8 reads as 1000.
  return static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]));
}

int Server_Send(const Transport& t, const char* text, std::size_t length) {
  std::string frame = MakeFrameHeader(length);
  if (length > 65536) WriteLog("[%s] (%d) nInDataSize > 65536 ", "WebSocketServer::Server_Send", __LINE__);
  frame.append(text, length);
  if (t.tls) WriteLog("SSL Send Sock Data");
  const IoResult r = WriteFully(t, frame.data(), frame.size());
  if (r.status == IoStatus::kDone) return 0;
  const int code = SystemCode(r);
  if (t.tls) WriteLog("SSL write error %d\n", code);
  return code;
}

long SendRaw(const Transport& t, const void* bytes, std::size_t count) {
  return WriteFully(t, bytes, count).status == IoStatus::kDone ? static_cast<long>(count) : -1;
}
