#include "websocket/accept_thread.h"

#include <chrono>
#include <cstring>
#include <list>
#include <vector>

#include "log/log.h"
#include "platform/error.h"
#include "platform/socket.h"
#include "websocket/websocket_server.h"
#include "websocket/client_session.h"
#include "websocket/stream.h"
#include "websocket/tls.h"

const char kPolicyAnswer[] =
    "<?xml version='1.0'?>"
    "<!DOCTYPE cross-domain-policy SYSTEM 'http://www.adobe.com/xml/dtds/cross-domain-policy.dtd'>"
    "<cross-domain-policy><site-control permitted-cross-domain-policies='master-only'/>"
    "<allow-access-from domain='*' to-ports='52075,51631' /></cross-domain-policy>";

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSourceName = "websocketserver.cpp";
constexpr char kPolicyRequest[] = "<policy-file-request/>";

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

const ThreadLines* LinesFor(int port) {
  for (const auto& lines : kThreads) {
    if (lines.port == port) return &lines;
  }
  return nullptr;
}

struct Pending {
  AcceptedConnection connection;
  Clock::time_point deadline;
};

// Answers a policy request, or hands the connection to a client thread; the peeked bytes stay
// in the socket for the opening handshake.
int HandlePlain(WebSocketServer& server, AcceptedConnection& accepted, int port) {
  char buffer[1024] = {};
  const long n = platform::SocketRecv(accepted.socket.get(), buffer, sizeof buffer - 1, true);
  if (n < 0 && platform::GetLastError() == platform::kWsaEwouldblock) return kStillPending;
  if (n < 0) {
    WriteLog("AccpetThread_recv ERROR = %d", static_cast<int>(platform::GetLastError()));
    return -1;
  }
  WriteLog("Header : %s", buffer);
  WriteLog("Recv = %s", buffer);
  if (std::strcmp(buffer, kPolicyRequest) == 0) {
    WriteLog("FLASHSOCKET");
    const Transport t{accepted.socket.get(), nullptr, -1, kFirstDataTimeoutMs};
    if (WriteFully(t, kPolicyAnswer, sizeof kPolicyAnswer - 1) != 0) {
      WriteLog("AccpetThread_send ERROR = %d", static_cast<int>(platform::GetLastError()));
      return -1;
    }
    WriteLog("Flash Socket Policy Success");
    ReleaseSocket(accepted.socket);
    return 0;
  }
  WriteLog("WEBSOCKET");
  return StartClient(server, accepted.socket, accepted.tls, port) == 0 ? 0 : -1;
}

int HandleTls(WebSocketServer& server, AcceptedConnection& accepted, int port) {
  if (!accepted.tls) {
    WriteLog("SSLSOCKET");
    accepted.tls = BeginTlsAccept(accepted.socket.get());
    if (!accepted.tls) return -1;
  }
  switch (ContinueTlsAccept(accepted.tls.get())) {
    case TlsAcceptStep::kDone: break;
    case TlsAcceptStep::kWantRead: accepted.wantWrite = false; return kStillPending;
    case TlsAcceptStep::kWantWrite: accepted.wantWrite = true; return kStillPending;
    case TlsAcceptStep::kFailed: accepted.tls.reset(); return -1;
  }
  if (StartClient(server, accepted.socket, accepted.tls, port) != 0) {
    accepted.tls.reset();
    return -1;
  }
  return 0;
}

void CloseFailed(AcceptedConnection& accepted) {
  accepted.tls.reset();
  ReleaseSocket(accepted.socket);
}

// The accept loop's state: the listener and the connections not yet handed over.
class Acceptor {
 public:
  Acceptor(WebSocketServer& server, platform::UniqueFd listener, int port)
      : m_server(server), m_listener(std::move(listener)), m_port(port),
        m_stop(server.StopEvent()), m_cycleEnd(server.CycleEndEvent()) {}

  int Run() {
    for (;;) {
      std::vector<platform::WaitItem> items = {{m_stop ? m_stop->fd() : -1, false},
                                               {m_cycleEnd ? m_cycleEnd->fd() : -1, false},
                                               {m_listener.get(), false}};
      for (const auto& p : m_pending) items.push_back({p.connection.socket.get(), p.connection.wantWrite});
      const int ready = platform::WaitForAny(items, NextTimeoutMs());
      if (ready == platform::kWaitFailed) {
        WriteLog("WSAWaitForMultipleEvents ERROR = %d", static_cast<int>(platform::GetLastError()));
        return -1;
      }
      if (ready == 0 || ready == 1) {
        WriteLog("STOP AcceptThread");
        return 0;
      }
      if (ready == 2) AcceptOne();
      if (ready > 2) Resume(static_cast<std::size_t>(ready - 3));
      DropExpired();
    }
  }

 private:
  int NextTimeoutMs() const {
    if (m_pending.empty()) return -1;
    auto first = m_pending.front().deadline;
    for (const auto& p : m_pending) first = std::min(first, p.deadline);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) + 1 : 0;
  }

  void AcceptOne() {
    platform::UniqueFd socket = platform::AcceptConnection(m_listener.get());
    if (!socket) return;  // a failed accept is ignored
    WriteLog("Accept Success!!!");
    if (m_pending.size() >= kMaxPendingConnections) {
      WriteLog("Pending Connection Dropped : %d", static_cast<int>(m_pending.size()));
      CloseFailed(m_pending.front().connection);
      m_pending.pop_front();
    }
    m_pending.push_back({{std::move(socket), nullptr, false}, Clock::now() + std::chrono::milliseconds(kFirstDataTimeoutMs)});
    Resume(m_pending.size() - 1);
  }

  void Resume(std::size_t index) {
    auto it = std::next(m_pending.begin(), static_cast<std::ptrdiff_t>(index));
    const int rc = HandleAccepted(m_server, it->connection, m_port);
    if (rc == kStillPending) return;
    if (rc != 0) CloseFailed(it->connection);
    m_pending.erase(it);
  }

  void DropExpired() {
    const auto now = Clock::now();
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
  platform::SetReuseAddress(listener.get());
  platform::SetLingerReset(listener.get());
  if (!platform::BindLoopback(listener.get(), port)) {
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

int AcceptLoop(WebSocketServer& server, platform::UniqueFd listener, int port) {
  const int rc = Acceptor(server, std::move(listener), port).Run();
  WriteLog("ReleaseSocket IN");
  return rc;
}

int HandleAccepted(WebSocketServer& server, AcceptedConnection& accepted, int port) {
  if (port == kWebSocketPort || port == kPolicyPort) return HandlePlain(server, accepted, port);
  if (port == kWebSocketTlsPort) return HandleTls(server, accepted, port);
  return -2;
}

int StartClient(WebSocketServer& server, platform::UniqueFd& socket, SslPtr& tls, int port) {
  auto connection = std::make_unique<ClientConnection>();
  connection->server = &server;
  connection->socket = std::move(socket);
  connection->isTls = tls ? 1 : 0;
  connection->tls = std::move(tls);
  connection->port = port;
  // The thread body must be copyable; the record travels in a shared holder and is taken out once.
  auto holder = std::make_shared<std::unique_ptr<ClientConnection>>(std::move(connection));
  if (!server.StartClientThread([holder] { ClientThread(std::move(*holder)); })) {
    WriteLog("Thread Create Fail FILE : %s, LINE : %d", kSourceName, __LINE__);
    socket = std::move((*holder)->socket);
    tls = std::move((*holder)->tls);
    return -1;
  }
  return 0;
}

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

int AcceptThread(WebSocketServer& server) { return RunAcceptThread(server, kWebSocketPort, kWebSocketPort); }
int AcceptThread_SSL(WebSocketServer& server) { return RunAcceptThread(server, kWebSocketTlsPort, kWebSocketTlsPort); }
int AcceptThread_FSP(WebSocketServer& server) { return RunAcceptThread(server, kPolicyPort, kPolicyPort); }
