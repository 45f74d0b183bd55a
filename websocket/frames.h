// Reading and writing messages on a connection after its opening handshake: RFC 6455 frames
// (client frames masked, fragments collected into one message) and hixie-76 frames (0x00, UTF-8
// text, 0xFF). Received text is converted from UTF-8 to the service's code page; sent text is
// written as one unmasked final text frame. Every read waits on the socket while it would block,
// up to the transport's idle limit and never past the stop event; nothing spins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "websocket/connection.h"

inline constexpr int kHixieNotText = 0x1000;         // 4096
inline constexpr int kNothingToRead = 0x1005;        // 4101
inline constexpr int kPayloadIncomplete = 0x1006;    // 4102
inline constexpr int kHixieInsideFrame = 0x2001;     // 8193
inline constexpr int kHixieTextUnfinished = 1;

// The largest message a page may send, all fragments together (16 MiB). A frame that would take
// a message past it ends the connection before any of its payload is read.
inline constexpr std::uint64_t kMaxMessageBytes = 16u * 1024u * 1024u;

inline constexpr int kPayloadChunk = 512;
inline constexpr std::size_t kHixieReadSize = 40960;

// One read of up to `size` bytes: the count, 0 when the peer has closed, -1 on failure. With
// retry a read that would block waits for data; without it, it fails at once.
int Read(ClientConnection& connection, char* buffer, int size, bool retry);

// Reads one RFC 6455 frame header: returns the payload length (all eight bytes of a 64-bit length
// count), or -1.
std::int64_t ReadFrameHeader(const Transport& t, unsigned char maskingKey[4], unsigned char& firstByte);

// Reads exactly `length` payload bytes onto `payload`: 0, 4101 for a length below 1, 4102 when the
// peer closes or stalls first, or the socket error / TLS error code of a failed read.
int CompleteRecvData(const Transport& t, std::int64_t length, std::string& payload, int chunkSize);

// Unmasks the payload and adds it to the connection's pending text; true with the converted
// message in `message` when this frame completes it.
bool AssembleMessage(ClientConnection& connection, std::string& payload, std::int64_t length, unsigned char firstByte,
                     const unsigned char maskingKey[4], std::string& message);

// hixie-76: reads the type byte when one is due (frameStart set): 0 a text frame begins,
// 0x2001 inside a text frame, 0x1000 another frame type, 4101 the peer closed, -1 failure.
int ReadHixieFrameType(ClientConnection& connection, bool& frameStart);
// hixie-76: reads text up to its 0xFF end: 0 with the message complete, 1 not finished yet,
// 4101 the peer closed (or the message grew past kMaxMessageBytes), -1 failure. Bytes after the
// end stay in the stream for the next frame.
int ReadHixieText(ClientConnection& connection, std::string& message);

// Writes one final text frame: 0, or the failure code.
int Server_Send(const Transport& t, const char* text, std::size_t length);
// Writes bytes as they are: the count, or -1.
long SendRaw(ClientConnection& connection, const void* bytes, std::size_t count);

// UTF-8 to the service's code page (characters it lacks become '?'); ends at the first zero byte.
std::string Utf8ToAnsi(std::string_view text);

// The frame header the service writes for a payload of `length` bytes.
std::string MakeFrameHeader(std::uint64_t length);
