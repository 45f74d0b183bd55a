/*
 * Serves one local port on a single thread: it opens the listener, then waits on it together with
 * the stop events and the connections still in their opening phase. RunAcceptThread creates the
 * listener and AcceptLoop runs an Acceptor over it. Each accepted connection goes through Resume
 * and HandleAccepted, at once and again when its socket is ready, until it is answered, handed to
 * a client thread or closed. The pending record owns the socket and TLS state until StartClient
 * takes them, and gets them back if the thread does not start. The per-user connection count is
 * shared beyond this thread.
 */
#include "websocket/accept_thread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <list>
#include <optional>
#include <vector>

#include "log/log.h"
#include "platform/sync/cancel.h"
#include "platform/base/error.h"
#include "platform/sync/wait.h"
#include "platform/net/socket.h"
#include "websocket/websocket_server.h"
#include "websocket/client_session.h"
#include "websocket/stream.h"
#include "websocket/tls.h"
#include "websocket/user_limits.h"

const char kPolicyAnswer[] =
    "<?xml version='1.0'?>"
    "<!DOCTYPE cross-domain-policy SYSTEM 'http://www.adobe.com/xml/dtds/cross-domain-policy.dtd'>"
    "<cross-domain-policy><site-control permitted-cross-domain-policies='master-only'/>"
    "<allow-access-from domain='*' to-ports='52075,51631' /></cross-domain-policy>";

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSourceName = "websocketserver.cpp";
constexpr char kPolicyRequest[] = "<policy-file-request/>";

// The log texts of one accept thread, found by the port it serves, which need not be the port it
// is bound to.
struct ThreadLines {
  int port;
  const char* listenerFail;
  const char* loopFail;
  const char* success;
};

constexpr ThreadLines kThreads[] = {
    {kWebSocketPort, "WebSocket Listener Fail", "WebSocket SetAcceptEvent Fail", "AcceptThread Success!"},
    {kWebSocketTlsPort, "WebSocket SSL Listener Fail", "WebSocket SSL SetAcceptEvent Fail", "AcceptThread_SSL Success!"},
    {kPolicyPort, "FlashSocket Listener Fail", "FlashSocket SetAcceptEvent Fail", "AcceptThread_FSP Success!"},
};

// Null for a port outside the table, which makes RunAcceptThread give up before it opens a
// listener.
const ThreadLines* LinesFor(int port) {
  for (const auto& lines : kThreads) {
    if (lines.port == port) return &lines;
  }
  return nullptr;
}

// The deadline is set once, at accept. Progress does not extend it, so a handshake that trickles
// in still ends after kFirstDataTimeoutMs in total.
struct Pending {
  AcceptedConnection connection;
  Clock::time_point deadline;
};

// Hands a WebSocket connection to a client thread, counted against its user.
Handled HandOver(WebSocketServer& server, AcceptedConnection& accepted, int port) {
  // AcceptOne has already asked about the limit, but that reserved nothing and other connections
  // may have been counted while this one was pending. Taking the slot here is what decides.
  UserSlot slot = TheUserConnections().TryTake(accepted.user);
  if (!slot.held()) {
    WriteLog("User Connection Limit : %d", accepted.user ? static_cast<int>(*accepted.user) : -1);
    return Handled::kFailed;
  }
  // The slot moves into the connection record, so the connection stays counted for as long as that
  // record holds it.
  return StartClient(server, accepted.socket, accepted.tls, port, std::move(slot), accepted.owner) == 0
             ? Handled::kDone
             : Handled::kFailed;
}

// Answers a policy request, or hands the connection to a client thread; the peeked bytes stay
// in the socket for the opening handshake.
Handled HandlePlain(WebSocketServer& server, AcceptedConnection& accepted, int port) {
  char buffer[1024] = {};
  // One byte less than the buffer is read, so at least one zero from the initialiser remains and
  // the text can be logged and compared as a string. A count of 0 is no error here: the empty text
  // matches no policy request and the connection goes on to HandOver.
  const long n = platform::SocketRecv(accepted.socket.get(), buffer, sizeof buffer - 1, true);
  if (n < 0 && platform::GetLastError() == platform::kWsaEwouldblock) return Handled::kPending;
  if (n < 0) {
    WriteLog("AccpetThread_recv ERROR = %d", static_cast<int>(platform::GetLastError()));
    return Handled::kFailed;
  }
  WriteLog("Header : %s", buffer);
  WriteLog("Recv = %s", buffer);
  // The zero-filled buffer lets the request match with or without a zero byte at its end.
  if (std::strcmp(buffer, kPolicyRequest) == 0) {
    WriteLog("FLASHSOCKET");
    const Transport t{accepted.socket.get(), nullptr, kFirstDataTimeoutMs};
    // The length leaves out the literal's terminating zero.
    if (const IoResult r = WriteFully(t, kPolicyAnswer, sizeof kPolicyAnswer - 1); r.status != IoStatus::kDone) {
      WriteLog("AccpetThread_send ERROR = %d", SystemCode(r));
      return Handled::kFailed;
    }
    WriteLog("Flash Socket Policy Success");
    // Resume closes sockets only for results other than kDone, so an answered connection is closed
    // here.
    ReleaseSocket(accepted.socket);
    return Handled::kDone;
  }
  WriteLog("WEBSOCKET");
  return HandOver(server, accepted, port);
}

// Runs once for each wake-up of the connection. The first call creates the TLS state, and later
// calls carry the same handshake on from accepted.tls.
Handled HandleTls(WebSocketServer& server, AcceptedConnection& accepted, int port, TlsServerContext* context) {
  if (!accepted.tls) {
    WriteLog("SSLSOCKET");
    accepted.tls = BeginTlsAccept(accepted.socket.get(), context);
    if (!accepted.tls) return Handled::kFailed;
  }
  const TlsAcceptStep step = ContinueTlsAccept(accepted.tls.get());
  // The handshake takes its bytes out of the socket, where a later peek cannot see them. The BIO's
  // own count also catches bytes that came after the peek in Resume.
  accepted.sentData = accepted.sentData || BIO_number_read(SSL_get_rbio(accepted.tls.get())) > 0;
  switch (step) {
    case TlsAcceptStep::kDone: break;
    // wantWrite selects what Run waits for next. It must go back to false here: a socket is
    // writable most of the time, and the loop would keep waking without anything to read.
    case TlsAcceptStep::kWantRead: accepted.wantWrite = false; return Handled::kPending;
    case TlsAcceptStep::kWantWrite: accepted.wantWrite = true; return Handled::kPending;
    case TlsAcceptStep::kFailed: accepted.tls.reset(); return Handled::kFailed;
  }
  // A failed StartClient has put the TLS state back into accepted, so it is dropped here, before
  // the caller closes the socket beneath it.
  if (HandOver(server, accepted, port) != Handled::kDone) {
    accepted.tls.reset();
    return Handled::kFailed;
  }
  return Handled::kDone;
}

// The TLS state still refers to the descriptor, so it goes before the socket is closed.
void CloseFailed(AcceptedConnection& accepted) {
  accepted.tls.reset();
  ReleaseSocket(accepted.socket);
}

// Only peeks, so the byte stays for the policy check or the handshake. A closed peer or an error
// counts as nothing waiting.
bool HasBytesWaiting(int fd) {
  char byte = 0;
  return platform::SocketRecv(fd, &byte, 1, true) > 0;
}

// The accept loop's state: the listener and the connections not yet handed over. Every wake-up
// serves each pending connection that is ready, in order, before the next accept, so that a
// stream of new connections cannot starve those already waiting.
class Acceptor {
 public:
  // Both events are held by shared pointer for the whole loop; either may be null, and Run then
  // puts an invalid handle in its place.
  Acceptor(WebSocketServer& server, platform::UniqueFd listener, int port, AcceptClock clock)
      : m_server(server), m_listener(std::move(listener)), m_port(port),
        m_stop(server.StopEvent()), m_cycleEnd(server.CycleEndEvent()),
        m_clock(clock ? std::move(clock) : AcceptClock(&Clock::now)) {}

  int Run() {
    // The policy answer's write ends with the service's stop, as every wait on this thread does.
    constexpr platform::NativeHandle kNone = platform::kInvalidHandle;
    platform::ScopedCancelWatch watch({m_stop ? m_stop->handle() : kNone, kNone});
    for (;;) {
      // Whether the listener rests and how long the wait may last come from one reading of the
      // clock: a rest that has not ended yet always leaves the wait a time limit to its end.
      const Clock::time_point now = m_clock();
      // With a failed accept at 0 ms the listener rests until 100 ms. A round at 40 ms leaves it
      // out and waits at most 61 ms.
      const bool listening = now >= m_listenerRestsUntil;
      // The positions are fixed: 0 is the stop, 1 the cycle end, 2 the listener, and the pending
      // connections follow from 3. An absent event or a resting listener keeps its place, since
      // ServeReady counts on it.
      std::vector<platform::WaitEntry> fds = {{m_stop ? m_stop->handle() : kNone},
                                              {m_cycleEnd ? m_cycleEnd->handle() : kNone},
                                              {listening ? m_listener.get() : kNone}};
      for (const auto& p : m_pending) {
        fds.push_back({p.connection.socket.get(),
                       p.connection.wantWrite ? platform::WaitFor::kWritable : platform::WaitFor::kReadable});
      }
      if (platform::WaitForEntries(fds, NextTimeoutMs(now)) == platform::kWaitFailed) {
        WriteLog("WSAWaitForMultipleEvents ERROR = %d", static_cast<int>(platform::GetLastError()));
        return -1;
      }
      // Checked before any connection is served, so a stop wins over waiting work. Connections
      // still pending are closed when the Acceptor goes.
      if (fds[0].ready || fds[1].ready) {
        WriteLog("STOP AcceptThread");
        return 0;
      }
      // This must also precede AcceptOne because the entries in fds match m_pending by position,
      // and AcceptOne appends to that list and may drop from it.
      ServeReady(fds);
      // Read again because serving may have taken a while; a new connection's time limit should
      // not start in the past.
      const Clock::time_point woke = m_clock();
      if (fds[2].ready) AcceptOne(woke);
      // Comes after ServeReady, so a connection whose bytes arrived just in time is served before
      // its deadline is judged.
      DropExpired(woke);
    }
  }

 private:
  // -1 (no limit) only while the listener is polled and nothing is pending.
  int NextTimeoutMs(Clock::time_point now) const {
    std::optional<Clock::time_point> first;
    if (now < m_listenerRestsUntil) first = m_listenerRestsUntil;
    for (const auto& p : m_pending) first = first ? std::min(*first, p.deadline) : p.deadline;
    if (!first) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*first - now).count();
    // The cast cuts off fractions, so one is added to avoid waking early: 2.4 ms left becomes 2
    // and the wait 3. With less than a whole millisecond left, or a deadline already past, the
    // wait only polls.
    return left > 0 ? static_cast<int>(left) + 1 : 0;
  }

  void ServeReady(const std::vector<platform::WaitEntry>& fds) {
    auto it = m_pending.begin();
    for (std::size_t i = 3; i < fds.size() && it != m_pending.end(); ++i) {
      if (!fds[i].ready) {
        ++it;
        continue;
      }
      // Resume returns the following entry whether it kept or erased this one, so `it` and `i`
      // stay in step.
      it = Resume(it);
    }
  }

  void AcceptOne(Clock::time_point now) {
    platform::UniqueFd socket = platform::AcceptConnection(m_listener.get());
    if (!socket) {
      // A failed accept is ignored, but out of descriptors the listener stays ready: rest it.
      if (platform::GetLastError() != platform::kWsaEwouldblock) {
        WriteLog("accept ERROR = %d", static_cast<int>(platform::GetLastError()));
        m_listenerRestsUntil = now + std::chrono::milliseconds(kAcceptBackoffMs);
      }
      return;
    }
    WriteLog("Accept Success!!!");
    AcceptedConnection accepted;
    accepted.socket = std::move(socket);
    accepted.owner = platform::FindLoopbackPeerOwner(accepted.socket.get());
    if (accepted.owner) accepted.user = accepted.owner->uid;
    // Refuses early, before the connection takes a pending place or costs a TLS handshake. When no
    // owner was found the user is empty, and the limit is asked for that empty user.
    if (TheUserConnections().AtLimit(accepted.user)) {
      WriteLog("User Connection Limit : %d", accepted.user ? static_cast<int>(*accepted.user) : -1);
      CloseFailed(accepted);
      return;
    }
    // Making room before the push keeps the list at kMaxPendingConnections at most.
    if (m_pending.size() >= kMaxPendingConnections) DropOne();
    m_pending.push_back({std::move(accepted), now + std::chrono::milliseconds(kFirstDataTimeoutMs)});
    // The new socket was not in this round's wait, and its first bytes may already be here, so it
    // is tried at once.
    Resume(std::prev(m_pending.end()));
  }

  // The pending list is full: the oldest connection that has sent nothing goes first, so that a
  // flood of bare connects cannot push out handshakes under way.
  void DropOne() {
    // New connections are appended, so the first match is the oldest. When all have sent
    // something, the oldest of them goes.
    auto victim = std::find_if(m_pending.begin(), m_pending.end(), [](const Pending& p) { return !p.connection.sentData; });
    if (victim == m_pending.end()) victim = m_pending.begin();
    WriteLog("Pending Connection Dropped : %d", static_cast<int>(m_pending.size()));
    CloseFailed(victim->connection);
    m_pending.erase(victim);
  }

  std::list<Pending>::iterator Resume(std::list<Pending>::iterator it) {
    AcceptedConnection& accepted = it->connection;
    // Has to come before HandleAccepted, whose TLS handshake would consume the bytes this looks
    // for.
    if (!accepted.sentData) accepted.sentData = HasBytesWaiting(accepted.socket.get());
    const Handled rc = HandleAccepted(m_server, accepted, m_port, &m_tlsContext);
    if (rc == Handled::kPending) return std::next(it);
    // After kDone the socket has been moved away or released, so only the list entry is left to
    // erase. An unknown port is closed like a failure.
    if (rc != Handled::kDone) CloseFailed(accepted);
    return m_pending.erase(it);
  }

  void DropExpired(Clock::time_point now) {
    for (auto it = m_pending.begin(); it != m_pending.end();) {
      if (it->deadline > now) {
        ++it;
        continue;
      }
      WriteLog("First Data Timeout : %d", kFirstDataTimeoutMs);
      CloseFailed(it->connection);
      it = m_pending.erase(it);
    }
  }

  WebSocketServer& m_server;
  platform::UniqueFd m_listener;
  int m_port;
  std::shared_ptr<platform::Event> m_stop;
  std::shared_ptr<platform::Event> m_cycleEnd;
  std::list<Pending> m_pending;
  // Starts at the clock's epoch, so a first reading at or after it finds the listener not resting.
  Clock::time_point m_listenerRestsUntil{};
  AcceptClock m_clock;
  TlsServerContext m_tlsContext;  // the TLS port's context for this cycle, made at its first use
};

}  // namespace

void ReleaseSocket(platform::UniqueFd& socket) {
  WriteLog("ReleaseSocket IN");
  if (!socket) return;
  platform::ShutdownSocket(socket.get());
  socket.reset();
}

platform::UniqueFd CreateListener(std::uint16_t port) {
  platform::UniqueFd listener = platform::CreateTcpSocket();
  if (!listener) {
    WriteLog("Socket Create ERROR = %d", static_cast<int>(platform::GetLastError()));
    return listener;
  }
  // Set before the bind, which is the step that address reuse affects.
  platform::SetReuseAddress(listener.get());
  platform::SetLingerReset(listener.get());
  if (!platform::BindLoopback(listener.get(), port)) {
    // The error is logged before ReleaseSocket, whose own system calls could replace it; the steps
    // below keep the same order.
    WriteLog("bind ERROR = %d", static_cast<int>(platform::GetLastError()));
    ReleaseSocket(listener);
  } else if (!platform::ListenMaxBacklog(listener.get())) {
    WriteLog("listen ERROR = %d", static_cast<int>(platform::GetLastError()));
    ReleaseSocket(listener);
  } else if (!platform::SetNonBlocking(listener.get(), true)) {
    WriteLog("WSAEventSelect ERROR = %d", static_cast<int>(platform::GetLastError()));
    ReleaseSocket(listener);
  }
  return listener;
}

int AcceptLoop(WebSocketServer& server, platform::UniqueFd listener, int port, AcceptClock clock) {
  // The Acceptor is a temporary, so the listener and any pending connections are already closed
  // when the next line is logged.
  const int rc = Acceptor(server, std::move(listener), port, std::move(clock)).Run();
  WriteLog("ReleaseSocket IN");
  return rc;
}

// Chooses by the port the thread serves, not the one it is bound to. The plain WebSocket port and
// the policy port share one path, so policy requests are answered on both.
Handled HandleAccepted(WebSocketServer& server, AcceptedConnection& accepted, int port, TlsServerContext* tlsContext) {
  if (port == kWebSocketPort || port == kPolicyPort) return HandlePlain(server, accepted, port);
  if (port == kWebSocketTlsPort) return HandleTls(server, accepted, port, tlsContext);
  return Handled::kUnknownPort;
}

int StartClient(WebSocketServer& server, platform::UniqueFd& socket, SslPtr& tls, int port, UserSlot slot,
                std::optional<platform::SocketOwner> owner) {
  auto connection = std::make_unique<ClientConnection>();
  connection->server = &server;
  connection->socket = std::move(socket);
  // Read before the move on the next line, which leaves `tls` empty.
  connection->isTls = tls ? 1 : 0;
  connection->tls = std::move(tls);
  connection->port = port;
  connection->user = std::move(slot);
  connection->owner = owner;
  // The thread body must be copyable; the record travels in a shared holder and is taken out once.
  auto holder = std::make_shared<std::unique_ptr<ClientConnection>>(std::move(connection));
  if (!server.StartClientThread([holder] { ClientThread(std::move(*holder)); })) {
    WriteLog("Thread Create Fail FILE : %s, LINE : %d", kSourceName, __LINE__);
    // The body never ran, so the holder still has the record. Socket and TLS state go back to the
    // caller, which closes them, and the slot goes with the record.
    socket = std::move((*holder)->socket);
    tls = std::move((*holder)->tls);
    return -1;
  }
  return 0;
}

// A loop that ended by a stop or the cycle's end returns 0 and is logged as success, so the
// success line appears when the thread finishes, not when it starts listening.
int RunAcceptThread(WebSocketServer& server, int port, std::uint16_t bindPort) {
  const ThreadLines* lines = LinesFor(port);
  if (!lines) return -1;
  platform::UniqueFd listener = CreateListener(bindPort);
  if (!listener) {
    WriteLog("%s", lines->listenerFail);
    return -1;
  }
  const int rc = AcceptLoop(server, std::move(listener), port);
  if (rc != 0) {
    WriteLog("%s", lines->loopFail);
    return rc;
  }
  WriteLog("%s", lines->success);
  return 0;
}

// In normal service the port served and the port bound are the same.
int AcceptThread(WebSocketServer& server) { return RunAcceptThread(server, kWebSocketPort, kWebSocketPort); }
int AcceptThread_SSL(WebSocketServer& server) { return RunAcceptThread(server, kWebSocketTlsPort, kWebSocketTlsPort); }
int AcceptThread_FSP(WebSocketServer& server) { return RunAcceptThread(server, kPolicyPort, kPolicyPort); }
