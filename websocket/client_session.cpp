#include "websocket/client_session.h"

#include <array>

#include "log/log.h"
#include "platform/cancel.h"
#include "platform/codepage.h"
#include "platform/error.h"
#include "platform/socket.h"
#include "service/websocket_server.h"
#include "websocket/accept_thread.h"
#include "websocket/frames.h"
#include "websocket/handshake.h"
#include "websocket/stream.h"

namespace {

constexpr const char* kSourceName = "websocketserver.cpp";
constexpr int kHandshakeReadSize = 512;
constexpr int kNoHandler = -0x7FFF;  // the session has nothing to hand messages to

// JSON string with the reply renderer's escapes; bytes of 0x80 and above stay as they are.
std::string QuoteJson(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += logging::Format("\\u%04X", byte);
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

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
    } else if (result == kUnknownProduct || result == kAgentNoAnswer) {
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

std::string HixieErrorReply(int result) {
  const std::string* message = nullptr;
  if (result == kUnknownProduct) {
    message = &ANSI_TEXT(u8"제품코드가 올바르지 않습니다.\n제품코드를 올바르게 입력하시거나 최신버전의 클라이언트를\n설치해주시기 바랍니다.");
  } else if (result == kAgentNoAnswer) {
    message = &ANSI_TEXT(u8"에이전트와의 통신이 원활하지 않습니다.\n다시 시도해 주시기 바랍니다.");
  } else {
    return {};
  }
  return "{\n   \"errmsg\" : " + QuoteJson(*message) + ",\n   \"errnum\" : " + std::to_string(result) +
         ",\n   \"funcname\" : \"System\",\n   \"result\" : -1\n}\n";
}
