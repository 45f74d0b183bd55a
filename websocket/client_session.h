// The client session: one thread per accepted WebSocket connection. It owns the connection record
// (socket, TLS state), makes the connection's handler (the dispatcher seam) when it starts, answers
// the opening handshake on the first data, then reads whole text messages, hands each to the
// handler and sends the reply back in the connection's framing, until the page closes the
// connection, an error ends it or the service stops.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "protocol/result_codes.h"
#include "websocket/connection.h"

inline constexpr int kClosedInOrder = 0x1000;
inline constexpr int kNoRequestText = 0x2002;
inline constexpr int kAgentAnsweredNothing = kResultNoReply;  // the handler asks for no reply

// A connection that has not completed its opening handshake this long after its last data is
// closed; afterwards a connection may stay silent for as long as the page keeps it open.
inline constexpr int kHandshakeWaitMs = 10000;

// The thread body. Its result: 0x1000 after an orderly close, 0x2002 when the first data brought no
// request text, 0 after a stop of the service, otherwise the code of the failure that ended it.
int ClientThread(std::unique_ptr<ClientConnection> connection);

// Text in the service's code page to UTF-8, for everything sent to a page.
std::string AnsiToUtf8(std::string_view text);

// The error reply the session itself sends on hixie-76 connections for results 8196 and 8197
// (empty for any other result): a JSON object rendered in the reply layout, in the code page.
std::string HixieErrorReply(int result);
