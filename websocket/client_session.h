// The client session: one thread per accepted WebSocket connection. It owns the connection record
// (socket, TLS state, readers), makes the connection's handler (the dispatcher seam) when it
// starts, answers the opening handshake once the upgrade request is whole, then pumps bytes from
// the connection into the message reader of its framing, hands each whole message to the handler
// and sends the reply back, until the page closes the connection, an error ends it or the
// service stops. Pings are answered with pongs and a page's close frame with a close frame.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/scoped_override.h"
#include "protocol/result_codes.h"
#include "websocket/connection.h"

// The thread's exit codes (nothing reads them; they are logged by tests and tools).
inline constexpr int kClosedInOrder = 0x1000;
inline constexpr int kNoRequestText = 0x2002;
inline constexpr int kPayloadIncomplete = 0x1006;  // the page closed inside a frame

// Results of the handler the session itself acts on.
inline constexpr int kAgentAnsweredNothing = kResultNoReply;  // the handler asks for no reply

// The whole upgrade request must arrive this long after the connection was handed over; after the
// handshake a connection may stay silent for as long as the page keeps it open.
inline constexpr int kHandshakeWaitMs = 10000;

// The time limit for a whole message (kMessageTimeLimitMs unless a test shortens it).
int MessageTimeLimitMs();
void SetMessageTimeLimitForTesting(int timeLimitMs);
// The time limit for writing a whole frame (kWriteTimeLimitMs unless a test shortens it). A frame
// not written whole within it ends the connection: the rest of it would never follow.
int WriteTimeLimitMs();
void SetWriteTimeLimitForTesting(int timeLimitMs);

// The two limits shortened (or lengthened) for a scope, then set back.
class ScopedMessageTimeLimitForTesting : platform::ScopedOverride<int> {
 public:
  explicit ScopedMessageTimeLimitForTesting(int timeLimitMs)
      : ScopedOverride(SetMessageTimeLimitForTesting, MessageTimeLimitMs(), timeLimitMs) {}
};
class ScopedWriteTimeLimitForTesting : platform::ScopedOverride<int> {
 public:
  explicit ScopedWriteTimeLimitForTesting(int timeLimitMs)
      : ScopedOverride(SetWriteTimeLimitForTesting, WriteTimeLimitMs(), timeLimitMs) {}
};

// The thread body. Its result: 0x1000 after an orderly close, 0x2002 when the first data brought no
// request text, 0 after a stop of the service, otherwise the code of the failure that ended it.
int ClientThread(std::unique_ptr<ClientConnection> connection);

// Text in the service's code page to UTF-8, for everything sent to a page.
std::string AnsiToUtf8(std::string_view text);
std::string AnsiToUtf8Taking(std::string&& text);  // without a copy where the text stays as it is
