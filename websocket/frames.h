// Writing messages on a connection after its opening handshake: RFC 6455 frames (one unmasked
// final text frame per reply; pong and close frames) and hixie-76 frames (0x00, UTF-8 text, 0xFF).
// Reading is done by the message readers (websocket/message_reader.h) under the session's pump.
// Every write continues after partial writes and waits on the socket while it is full, within the
// transport's time limit and never past the stop event; nothing spins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "websocket/connection.h"
#include "websocket/message_reader.h"

// Writes one final text frame: 0, or the failure code (TLS: the library's queued error code, or
// the socket error when its queue is empty; plain: the socket error).
int Server_Send(const Transport& t, const char* text, std::size_t length);
// Writes bytes as they are: the count, or -1.
long SendRaw(const Transport& t, const void* bytes, std::size_t count);

// The frame header the service writes for a text payload of `length` bytes.
std::string MakeFrameHeader(std::uint64_t length);
// A pong echoing a ping's payload (at most 125 bytes).
std::string MakePongFrame(std::string_view payload);
// A close frame with a status code (0: none).
std::string MakeCloseFrame(std::uint16_t status);
// The status code of a page's close payload, 0 when it names none.
std::uint16_t CloseStatusOf(std::string_view payload);
