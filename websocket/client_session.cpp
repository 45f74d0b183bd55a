#include "websocket/client_session.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "log/log.h"
#include "platform/sync/cancel.h"
#include "platform/text/codepage.h"
#include "platform/base/error.h"
#include "platform/base/deadline.h"
#include "platform/net/socket.h"
#include "platform/net/socket_owner.h"
#include "platform/sync/cancel.h"
#include "platform/text/codepage.h"
#include "platform/base/error.h"
#include "platform/base/deadline.h"
#include "platform/net/socket.h"
#include "platform/net/socket_owner.h"
#include "protocol/request_memory.h"
#include "websocket/websocket_server.h"
#include "websocket/accept_thread.h"
#include "websocket/frames.h"
#include "websocket/handshake.h"
#include "websocket/message_budget.h"
#include "websocket/stream.h"

namespace {

constexpr const char* kSourceName = "websocketserver.cpp";
constexpr int kNoHandler = -0x7FFF;       // the session has nothing to hand messages to
constexpr int kCloseFrameTimeMs = 1000;  // a close frame is a few bytes; a page that takes none is not waited for
// The most one read takes: the session's read buffer (on the client thread's stack) stays this
// small, whatever a frame announces (the payload itself grows in the reader, within the budget of
// unfinished messages).
constexpr std::size_t kPumpReadSize = 64 * 1024;

// kReadWaiting: the next read may wait for the page (a plain socket between messages).
enum class Next { kWait, kRead, kReadWaiting, kDone };

std::atomic<int> g_messageTimeLimitMs{kMessageTimeLimitMs};
std::atomic<int> g_writeTimeLimitMs{kWriteTimeLimitMs};

// A socket whose reads the stop event ends (Event::EndReadsOnSet), forgotten again at the latest
// when this goes, which is before the connection (and its socket) goes.
class ReadsEndedByStop {
 public:
  ReadsEndedByStop() = default;
  ReadsEndedByStop(const ReadsEndedByStop&) = delete;
  ReadsEndedByStop& operator=(const ReadsEndedByStop&) = delete;
  ~ReadsEndedByStop() { Reset(); }

  bool Take(std::shared_ptr<platform::Event> stop, platform::NativeHandle socketFd) {
    Reset();
    if (!stop || !stop->EndReadsOnSet(socketFd)) return false;
    m_stop = std::move(stop);
    m_socket = socketFd;
    return true;
  }
  void Reset() {
    if (m_stop) m_stop->ForgetReads(m_socket);
    m_stop.reset();
  }
  explicit operator bool() const { return static_cast<bool>(m_stop); }

 private:
  std::shared_ptr<platform::Event> m_stop;
  platform::NativeHandle m_socket = platform::kInvalidHandle;
};

// A request while it is dispatched: its text and the share of the user's budget that counts it,
// which grows and shrinks with what the dispatcher, the agent and the pipe hold for it, and gives
// the text's bytes back as soon as the text has been written to the agent.
class DispatchedRequest final : public RequestMemory {
 public:
  DispatchedRequest(std::string& text, BudgetShare share)
      : m_text(text), m_share(std::move(share)), m_textBytes(m_share.Held()) {}

  bool Take(std::size_t bytes) override { return m_share.Grow(bytes); }
  void Give(std::size_t bytes) override { m_share.Resize(m_share.Held() - std::min(bytes, m_share.Held())); }
  void ReleaseText() override {
    std::string().swap(m_text);
    Give(std::exchange(m_textBytes, 0));
  }

 private:
  std::string& m_text;
  BudgetShare m_share;
  std::size_t m_textBytes;  // what the share holds for the text
};

class Session {
 public:
  explicit Session(std::unique_ptr<ClientConnection> connection)
      : m_connection(std::move(connection)), m_handshakeDeadline(kHandshakeWaitMs) {}

  int Run() {
    m_stopEvent = m_connection->server->StopEvent();
    m_connection->stopHandle = m_stopEvent ? m_stopEvent->handle() : platform::kInvalidHandle;
    // Every wait below this thread (its own reads and writes, the agents' pipes, the updater)
    // ends when the service stops or the page hangs up.
    platform::ScopedCancelWatch watch({m_connection->stopHandle, m_connection->socket.get()});
    try {
      // The page's user (found at accept, while the page's end surely existed; else now): what
      // the connection starts, it starts as that user.
      if (!m_connection->owner) m_connection->owner = platform::FindLoopbackPeerOwner(m_connection->socket.get());
      m_handler = m_connection->server->MakeConnectionHandler(m_connection->owner);
      Next next = Next::kWait;
      while (next != Next::kDone) next = next == Next::kWait ? WaitForData() : ReadStep(next == Next::kReadWaiting);
    } catch (const std::exception& e) {
      WriteLog("ClientThread Exception : %s, LINE : %d, FILE : %s", e.what(), __LINE__, kSourceName);
      CloseAfterException();
    } catch (...) {
      WriteLog("ClientThread Exception : %s, LINE : %d, FILE : %s", "unknown", __LINE__, kSourceName);
      CloseAfterException();
    }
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
    if (m_connection) {
      m_readsWait.Reset();
      m_connection->tls.reset();
      ReleaseSocket(m_connection->socket);
      m_connection.reset();
    }
    m_handler.reset();
  }

  Next OrderlyClose() {
    if (m_handler) m_handler->KillAll();
    return End(kClosedInOrder);
  }

  void CloseAfterException() {
    try {
      if (m_connection) OrderlyClose();
    } catch (...) {
      WriteLog("ClientThread Exception : %s, LINE : %d, FILE : %s", "in close", __LINE__, kSourceName);
    }
    Release();
    m_exitCode = kClosedInOrder;
  }

  Transport Stream(int timeLimitMs = WriteTimeLimitMs()) const {
    Transport t = m_connection->transport();
    t.timeLimitMs = timeLimitMs;
    return t;
  }

  Next WaitForData() {
    if (m_readsWait) return Next::kReadWaiting;
    if (HasBufferedTls()) return Next::kRead;  // the socket would not wake for these
    const std::array<platform::WaitEntry, 2> items = {{{m_connection->stopHandle}, {m_connection->socket.get()}}};
    const int timeout = m_connection->handshakeDone ? -1 : m_handshakeDeadline.RemainingMs();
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

  Next ReadStep(bool mayWait) {
    if (!m_connection->handshakeDone) return Handshake();
    return Pump(mayWait);
  }

  // Collects the upgrade request until it is whole; judges it then, or when the page stops
  // sending (the wait above has the time limit).
  Next Handshake() {
    ClientConnection& c = *m_connection;
    char buffer[UpgradeRequestReader::kReadSize];
    for (;;) {
      const IoResult r = ReadSome(Stream(), buffer, sizeof buffer, false);
      if (r.status == IoStatus::kDone) {
        if (c.upgrade.Feed({buffer, static_cast<std::size_t>(r.count)})) break;
        continue;
      }
      if (r.status == IoStatus::kWouldBlock) return Next::kWait;
      if (c.upgrade.Text().empty()) return End(kNoRequestText);
      break;
    }
    WriteLog("Header = %s", c.upgrade.Text().c_str());
    const int rc = WebSocketHandshake(c, c.upgrade.Text());
    if (rc != 0) return End(rc);
    c.handshakeDone = 1;
    c.upgrade = UpgradeRequestReader();
    // Messages count against the budget of the page's user.
    const BudgetShare share(&TheMessageBudget(), MessageBudget::KeyOf(c.owner ? std::optional(c.owner->uid) : std::nullopt));
    if (c.protocol == kProtocolRfc6455) {
      c.rfc6455 = Rfc6455Reader(c.isTls != 0, share.Sibling());
    } else {
      c.hixie = HixieReader(share.Sibling());
    }
    WaitInReads();
    return Next::kRead;
  }

  // The reader of the connection's framing, seen through one interface.
  std::size_t Wanted() const {
    const ClientConnection& c = *m_connection;
    return c.protocol == kProtocolHixie76 ? c.hixie.Wanted() : c.rfc6455.Wanted();
  }
  bool Busy() const {
    const ClientConnection& c = *m_connection;
    return c.protocol == kProtocolHixie76 ? c.hixie.Busy() : c.rfc6455.Busy();
  }
  ReadPhase Phase() const {
    const ClientConnection& c = *m_connection;
    return c.protocol == kProtocolHixie76 ? c.hixie.Phase() : c.rfc6455.Phase();
  }
  ReadEvent Feed(std::string_view bytes, std::size_t& used) {
    ClientConnection& c = *m_connection;
    return c.protocol == kProtocolHixie76 ? c.hixie.Feed(bytes, used) : c.rfc6455.Feed(bytes, used);
  }

  // Reads and feeds the reader until a read would block between messages (then the wait loop
  // waits without limit) or the connection ends. Inside a message every wait is bounded by the
  // message's time limit, counted from its first byte. Bytes left over after a message stay in
  // `buffer` for the next one; the reader's own state carries a message across reads.
  Next Pump(bool mayWait) {
    std::optional<platform::Deadline> messageDeadline;
    std::array<char, kPumpReadSize> buffer;  // not cleared: only the bytes read are used
    std::string_view unread;
    for (;;) {
      if (unread.empty()) {
        const IoResult r = mayWait ? ReadWaiting(Stream(), buffer.data(), ReadSize())
                                   : ReadSome(Stream(), buffer.data(), ReadSize(), false);
        mayWait = false;
        if (r.status == IoStatus::kWouldBlock) {
          if (!Busy()) return Next::kWait;
          if (auto next = WaitInsideMessage(r, messageDeadline)) return *next;
          continue;
        }
        if (r.status != IoStatus::kDone) return StreamEnded(r);
        unread = {buffer.data(), static_cast<std::size_t>(r.count)};
      }
      std::size_t used = 0;
      const ReadEvent event = [&] {
        const HeldLogSwitch held;  // reading what is already here waits for nothing
        return Feed(unread, used);
      }();
      unread.remove_prefix(used);
      if (!Busy()) {
        messageDeadline.reset();
      } else if (!messageDeadline) {
        messageDeadline.emplace(MessageTimeLimitMs());
      }
      if (event == ReadEvent::kNeedMore) continue;
      const Next next = OnEvent(event);
      if (next != Next::kRead) return next;
      // A page mostly waits for the reply before it sends more: wait for the socket at once
      // instead of making a read that would find nothing.
      if (unread.empty() && !Busy() && !HasBufferedTls()) return Next::kWait;
    }
  }

  // Between messages a plain connection waits in its read instead of a poll of the socket and the
  // stop event (one system call less per request): the socket becomes blocking, every other read
  // and write of it still never waits, and the stop event shuts its reads down when it is set.
  // TLS connections keep the poll: the library reads records in parts.
  void WaitInReads() {
    ClientConnection& c = *m_connection;
    if (c.tls || !m_readsWait.Take(m_stopEvent, c.socket.get())) return;
    if (!platform::SetNonBlocking(c.socket.get(), false)) m_readsWait.Reset();
  }

  // With logging on, each read takes no more than the reader wants next, so that the frame log
  // lines keep the values of the reads they have always described. With logging off one read
  // takes whatever has arrived: a small message costs one read instead of four or more.
  std::size_t ReadSize() const {
    if (!LogIsOn()) return kPumpReadSize;
    return std::min(Wanted(), kPumpReadSize);
  }

  // TLS bytes already taken from the socket (a record read in part) would not wake a wait on it.
  bool HasBufferedTls() const { return m_connection->tls && SSL_has_pending(m_connection->tls.get()) == 1; }

  // A read inside a message would block: wait for the socket within the message's time limit.
  std::optional<Next> WaitInsideMessage(const IoResult& r, std::optional<platform::Deadline>& deadline) {
    if (m_connection->tls) LogTlsRetry(r.tlsClass);
    if (!deadline) deadline.emplace(MessageTimeLimitMs());
    const IoResult w = WaitForTransport(Stream(), r.wantWrite, *deadline);
    switch (w.status) {
      case IoStatus::kDone: return std::nullopt;
      case IoStatus::kStopped:
        // The watch fired: a stop of the service, or the page hung up (the next read tells).
        if (!m_stopEvent || !m_stopEvent->IsSet()) return std::nullopt;
        WriteLog("STOP ClientThread");
        return End(0);
      case IoStatus::kTimedOut:
        WriteLog("Message Time Limit Exceeded : %d", MessageTimeLimitMs());
        return End(platform::kErrorWaitTimeout);
      default: return End(SystemCode(w));
    }
  }

  void LogTlsRetry(int tlsClass) const {
    switch (Phase()) {
      case ReadPhase::kPayloadPass: WriteLog("Error = %d, Return_1 = %d", tlsClass, -1); break;
      case ReadPhase::kPayloadByte: WriteLog("Error = %d, Return_2 = %d", tlsClass, -1); break;
      case ReadPhase::kHixieType:
      case ReadPhase::kHixieText: WriteLog("%d, WebSocketServer::Read = %d", tlsClass, -1); break;
      default: break;
    }
  }

  // The page closed the connection, or a read failed.
  Next StreamEnded(const IoResult& r) {
    // The service's stop shuts the reads of waiting sessions down: that is no page closing.
    if (m_readsWait && m_stopEvent->IsSet()) {
      WriteLog("STOP ClientThread");
      return End(0);
    }
    ClientConnection& c = *m_connection;
    const bool closed = r.status == IoStatus::kClosed;
    switch (Phase()) {
      case ReadPhase::kIdle:
      case ReadPhase::kHeader:
        if (c.tls) WriteLog("SSL_get_error : %d", r.tlsClass);
        c.rfc6455.LogHeaderFailure();
        return OrderlyClose();
      case ReadPhase::kPayloadPass:
      case ReadPhase::kPayloadByte: return End(closed ? kPayloadIncomplete : SystemCode(r));
      case ReadPhase::kHixieType:
        if (c.tls && closed) WriteLog("%d, WebSocketServer::ReadZero = %d", r.tlsClass, 0);
        if (closed) WriteLog("Recv Data size: %d", 0);
        return OrderlyClose();
      case ReadPhase::kHixieText: return closed ? OrderlyClose() : End(SystemCode(r));
    }
    return OrderlyClose();
  }

  Next OnEvent(ReadEvent event) {
    ClientConnection& c = *m_connection;
    const bool hixie = c.protocol == kProtocolHixie76;
    switch (event) {
      case ReadEvent::kMessage: return hixie ? DispatchHixie(c.hixie.Message()) : DispatchRfc6455(c.rfc6455.Message());
      case ReadEvent::kPing: return SendPong(c.rfc6455.ControlPayload());
      case ReadEvent::kClose:
        if (!hixie) SendClose(CloseStatusOf(c.rfc6455.ControlPayload()));
        return OrderlyClose();
      case ReadEvent::kFail:
        if (!hixie) SendClose(c.rfc6455.FailStatus());
        return OrderlyClose();
      case ReadEvent::kNeedMore: break;
    }
    return Next::kRead;
  }

  Next SendPong(const std::string& payload) {
    const std::string frame = MakePongFrame(payload);
    if (const IoResult r = WriteFully(Stream(), frame.data(), frame.size()); r.status != IoStatus::kDone) {
      WriteLog("FILE : %s, LINE : %d, ErrorCode : 0x%02X, Pong Send Fail", kSourceName, __LINE__, SystemCode(r));
      if (r.status == IoStatus::kTimedOut) return OrderlyClose();
    }
    return Next::kRead;
  }

  void SendClose(std::uint16_t status) {
    const std::string frame = MakeCloseFrame(status);
    if (const IoResult r = WriteFully(Stream(kCloseFrameTimeMs), frame.data(), frame.size()); r.status != IoStatus::kDone) {
      WriteLog("FILE : %s, LINE : %d, ErrorCode : 0x%02X, Close Send Fail", kSourceName, __LINE__, SystemCode(r));
    }
  }

  // Hands the message to the handler, counted by `share` while it is dispatched; the message and
  // its share are gone when this returns.
  int CallHandler(std::string& message, BudgetShare share, std::string& reply) {
    DispatchedRequest request(message, std::move(share));
    const int result = CallHandler(message, request, reply);
    request.ReleaseText();
    return result;
  }

  int CallHandler(const std::string& message, DispatchedRequest& request, std::string& reply) {
    if (!m_handler) {
      WriteLog("SubHandler Not Set FILE : %s, LINE : %d", kSourceName, __LINE__);
      return kNoHandler;
    }
    const int socket = m_connection->socket.get();
    const ScopedRequestMemory account(&request);
    try {
      return m_handler->SubHandler(message, socket, reply);
    } catch (...) {
      WriteLog("SubHandler Exception FILE : %s, LINE : %d", kSourceName, __LINE__);
      return kNoHandler;
    }
  }

  bool SendHixieFrame(const std::string& text) {
    const std::string utf8 = AnsiToUtf8(text);
    const Transport t = Stream();
    return SendRaw(t, "\x00", 1) != -1 && SendRaw(t, utf8.data(), utf8.size()) != -1 && SendRaw(t, "\xFF", 1) != -1;
  }

  Next DispatchHixie(std::string& message) {
    WriteLog("Data Size = %d", static_cast<int>(message.size()));
    std::string reply;
    const int result = CallHandler(message, m_connection->hixie.TakeMessageShare(), reply);
    if (result == kNoHandler) return OrderlyClose();
    if (result == 0) return SendHixieFrame(reply) ? Next::kRead : OrderlyClose();
    // Results that end the connection come with the handler's own error reply.
    if (const std::string error = m_handler->ErrorReply(result); !error.empty()) {
      WriteLog("Error : %d, LINE : %d, FILE : %s", static_cast<int>(error.size()), __LINE__, kSourceName);
      SendHixieFrame(error);
      return OrderlyClose();
    }
    return Next::kRead;
  }

  Next DispatchRfc6455(std::string& message) {
    std::string reply;
    const int result = CallHandler(message, m_connection->rfc6455.TakeMessageShare(), reply);
    if (result == kNoHandler) return OrderlyClose();
    WriteLog("SubHandler end");
    WriteLog("%d", static_cast<int>(reply.size()));
    if (result == kAgentAnsweredNothing) return Next::kRead;
    if (result != 0) {
      WriteLog("FILE : %s, LINE : %d, ErrorCode : 0x%02X, SubHandler Method Fail", kSourceName, __LINE__, result);
    }
    const std::string utf8 = AnsiToUtf8Taking(std::move(reply));
    if (const int rc = Server_Send(Stream(), utf8.data(), utf8.size()); rc != 0) {
      WriteLog("FILE : %s, LINE : %d, ErrorCode : 0x%02X, Server_Send Method Fail", kSourceName, __LINE__, rc);
      // Cut off by the time limit, the frame may be partly on the wire: whatever followed it would
      // be read as the rest of it, so the connection cannot go on.
      if (rc == platform::kErrorWaitTimeout) return OrderlyClose();
    }
    return Next::kRead;
  }

  std::unique_ptr<ClientConnection> m_connection;
  platform::Deadline m_handshakeDeadline;
  std::shared_ptr<platform::Event> m_stopEvent;
  std::unique_ptr<ConnectionHandler> m_handler;
  int m_exitCode = 0;
  ReadsEndedByStop m_readsWait;  // see WaitInReads; after m_connection, so it goes first
};

}  // namespace

int ClientThread(std::unique_ptr<ClientConnection> connection) {
  if (!connection || !connection->server) return -1;
  return Session(std::move(connection)).Run();
}

int MessageTimeLimitMs() { return g_messageTimeLimitMs.load(); }
void SetMessageTimeLimitForTesting(int timeLimitMs) { g_messageTimeLimitMs = timeLimitMs; }
int WriteTimeLimitMs() { return g_writeTimeLimitMs.load(); }
void SetWriteTimeLimitForTesting(int timeLimitMs) { g_writeTimeLimitMs = timeLimitMs; }

std::string AnsiToUtf8(std::string_view text) { return platform::CodePageToUtf8(text); }
std::string AnsiToUtf8Taking(std::string&& text) { return platform::CodePageToUtf8Taking(std::move(text)); }
