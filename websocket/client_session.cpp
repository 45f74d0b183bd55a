#include "websocket/client_session.h"

#include <array>

#include "protocol/json_text.h"
#include "protocol/reply_errors.h"
#include "log/log.h"
#include "platform/cancel.h"
#include "platform/codepage.h"
#include "platform/error.h"
#include "platform/socket.h"
#include "websocket/websocket_server.h"
#include "websocket/accept_thread.h"
#include "websocket/frames.h"
#include "websocket/handshake.h"
#include "websocket/stream.h"

namespace {

constexpr const char* kSourceName = "websocketserver.cpp";
constexpr int kHandshakeReadSize = 512;
constexpr int kNoHandler = -0x7FFF;  // the session has nothing to hand messages to

enum class Next { kWait, kRead, kDone };

class Session {
 public:
  explicit Session(std::unique_ptr<ClientConnection> connection) : m_connection(std::move(connection)) {}

  int Run() {
    m_stopEvent = m_connection->server->StopEvent();
    m_connection->stopFd = m_stopEvent ? m_stopEvent->fd() : -1;
    m_handler = m_connection->server->MakeConnectionHandler();
    Next next = Next::kWait;
    while (next != Next::kDone) next = next == Next::kWait ? WaitForData() : ReadStep();
    return m_exitCode;
  }

 private:
  Next End(int exitCode) {
    Release();
    m_exitCode = exitCode;
    return Next::kDone;
  }

  // The TLS state goes first, so that its closing alert still reaches the page.
  void Release() {
    m_connection->tls.reset();
    ReleaseSocket(m_connection->socket);
    m_connection.reset();
    m_handler.reset();
  }

  Next OrderlyClose() {
    if (m_handler) m_handler->KillAll();
    return End(kClosedInOrder);
  }

  Next WaitForData() {
    const std::array<platform::WaitItem, 2> items = {{{m_connection->stopFd, false}, {m_connection->socket.get(), false}}};
    const int timeout = m_connection->handshakeDone ? -1 : kHandshakeWaitMs;
    switch (platform::WaitForAny(items, timeout)) {
      case 1: return Next::kRead;
      case 0:
        WriteLog("STOP ClientThread");
        return End(0);
      case platform::kWaitTimedOut:
        WriteLog("Handshake Wait Timeout : %d", kHandshakeWaitMs);
        return End(platform::kErrorWaitTimeout);
      default: return End(static_cast<int>(platform::GetLastError()));
    }
  }

  Next ReadStep() {
    if (!m_connection->handshakeDone) return Handshake();
    return m_connection->protocol == kProtocolHixie76 ? ReadHixie() : ReadRfc6455();
  }

  // Peeks for more bytes: read on when some are there (or the page has closed), else wait.
  Next MoreDataCheck() {
    char buffer[512];
    const IoResult r = ReadSome(m_connection->transport(), buffer, sizeof buffer, true);
    if (r.status == IoStatus::kDone || r.status == IoStatus::kClosed) return Next::kRead;
    if (r.status == IoStatus::kWouldBlock) return Next::kWait;
    return End(r.code);
  }

  Next Handshake() {
    char buffer[kHandshakeReadSize];
    IoResult r;
    while ((r = ReadSome(m_connection->transport(), buffer, sizeof buffer, false)).status == IoStatus::kDone) {
      m_requestText.append(buffer, static_cast<std::size_t>(r.count));
      if (m_requestText.size() > kMaxRequestBytes) break;
    }
    if (m_requestText.empty()) {
      // A TLS record still in transit is no request yet; the wait has its time limit.
      if (r.status == IoStatus::kWouldBlock) return Next::kWait;
      return End(kNoRequestText);
    }
    WriteLog("Header = %s", m_requestText.c_str());
    const int rc = WebSocketHandshake(*m_connection, m_requestText);
    if (rc != 0) return End(rc);
    m_connection->handshakeDone = 1;
    m_requestText.clear();
    return Next::kWait;
  }

  int CallHandler() {
    if (!m_handler) {
      WriteLog("SubHandler Not Set FILE : %s, LINE : %d", kSourceName, __LINE__);
      return kNoHandler;
    }
    const int socket = m_connection->socket.get();
    platform::ScopedCancelWatch watch({m_connection->stopFd, socket});
    try {
      return m_handler->SubHandler(m_message, socket, m_reply);
    } catch (...) {
      WriteLog("SubHandler Exception FILE : %s, LINE : %d", kSourceName, __LINE__);
      return kNoHandler;
    }
  }

  bool SendHixieFrame(const std::string& text) {
    const std::string utf8 = AnsiToUtf8(text);
    return SendRaw(*m_connection, "\x00", 1) != -1 && SendRaw(*m_connection, utf8.data(), utf8.size()) != -1 &&
           SendRaw(*m_connection, "\xFF", 1) != -1;
  }

  Next ReadHixie() {
    int rc = ReadHixieFrameType(*m_connection, m_frameStart);
    if (rc == 0) return MoreDataCheck();
    if (rc != kHixieInsideFrame) return OrderlyClose();
    rc = ReadHixieText(*m_connection, m_message);
    if (rc == kNothingToRead) return OrderlyClose();
    if (rc != 0) {
      m_message.clear();
      return MoreDataCheck();
    }
    WriteLog("Data Size = %d", static_cast<int>(m_message.size()));
    const int result = CallHandler();
    if (result == kNoHandler) return OrderlyClose();
    if (result == 0) {
      if (!SendHixieFrame(m_reply)) return OrderlyClose();
    } else if (result == kResultUnknownProduct || result == kResultAgentNoAnswer) {
      const std::string reply = HixieErrorReply(result);
      WriteLog("Error : %s, LINE : %d, FILE : %s", reply.c_str(), __LINE__, kSourceName);
      SendHixieFrame(reply);
      return OrderlyClose();
    }
    m_frameStart = true;
    m_message.clear();
    m_reply.clear();
    return MoreDataCheck();
  }

  Next ReadRfc6455() {
    const Transport t = m_connection->transport();
    unsigned char mask[4] = {};
    unsigned char first = 0;
    const std::int64_t length = ReadFrameHeader(t, mask, first);
    const int opcode = first & 0x0F;
    WriteLog("Data Size = %d", static_cast<int>(length));
    WriteLog("OPCODE = 0x%02X", opcode);
    if (length == -1 || opcode == 0x8) {
      WriteLog("WebSocket Close");
      return OrderlyClose();
    }
    if (static_cast<std::uint64_t>(length) > kMaxMessageBytes - m_connection->pendingText.size()) {
      WriteLog("Message Size Limit Exceeded : %d", static_cast<int>(std::min<std::int64_t>(length, INT32_MAX)));
      return OrderlyClose();
    }
    // An empty frame is a whole frame: there is just no payload to read.
    if (length > 0) {
      if (const int rc = CompleteRecvData(t, length, m_payload, kPayloadChunk); rc != 0) return End(rc);
    }
    if (opcode == 0xA) {
      m_payload.clear();
      return MoreDataCheck();
    }
    if (!AssembleMessage(*m_connection, m_payload, length, first, mask, m_message)) {
      m_payload.clear();
      return MoreDataCheck();
    }
    return Dispatch(t);
  }

  Next Dispatch(const Transport& t) {
    const int result = CallHandler();
    if (result == kNoHandler) return OrderlyClose();
    WriteLog("SubHandler end");
    WriteLog("%s", m_reply.c_str());
    if (result != kAgentAnsweredNothing) {
      if (result != 0) {
        WriteLog("FILE : %s, LINE : %d, ErrorCode : 0x%02X, SubHandler Method Fail", kSourceName, __LINE__, result);
      }
      const std::string utf8 = AnsiToUtf8(m_reply);
      if (const int rc = Server_Send(t, utf8.data(), utf8.size()); rc != 0) {
        WriteLog("FILE : %s, LINE : %d, ErrorCode : 0x%02X, Server_Send Method Fail", kSourceName, __LINE__, rc);
      }
    }
    m_connection->pendingText.clear();
    m_payload.clear();
    m_message.clear();
    m_reply.clear();
    return MoreDataCheck();
  }

  std::unique_ptr<ClientConnection> m_connection;
  std::shared_ptr<platform::Event> m_stopEvent;
  std::unique_ptr<ConnectionHandler> m_handler;
  std::string m_requestText;
  std::string m_message;
  std::string m_payload;
  std::string m_reply;
  bool m_frameStart = true;
  int m_exitCode = 0;
};

}  // namespace

int ClientThread(std::unique_ptr<ClientConnection> connection) {
  if (!connection || !connection->server) return -1;
  return Session(std::move(connection)).Run();
}

std::string AnsiToUtf8(std::string_view text) { return platform::CodePageToUtf8(text); }

// The session answers these two results itself on hixie-76 connections, in the dispatcher's
// reply envelope and layout.
std::string HixieErrorReply(int result) {
  DispatchError error;
  if (result == kResultUnknownProduct) {
    error = DispatchError::kUnknownProduct;
  } else if (result == kResultAgentNoAnswer) {
    error = DispatchError::kNoAgentAnswer;
  } else {
    return {};
  }
  Json::Value reply(Json::objectValue);
  reply["funcname"] = "System";
  reply["result"] = -1;
  reply["errnum"] = ErrorNumber(error);
  reply["errmsg"] = ErrorMessage(error);
  return WriteStyledJson(reply);
}
