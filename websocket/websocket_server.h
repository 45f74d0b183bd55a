// The process-wide server object: the stop event of the current serving cycle and the list of
// client threads. Shared by the serving cycle, the accept threads, the client threads and the
// control handler; every member is safe to call from any of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/sync/event.h"
#include "websocket/client_threads.h"
#include "protocol/connection_handler.h"

class WebSocketServer {
 public:
  WebSocketServer();
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;
  ~WebSocketServer();

  // Starts a serving cycle: a new stop event (manual reset, not set) and a new cycle-end event.
  // Returns 0, or the error code when the system gave no event (the current ones stay then).
  std::uint32_t BeginCycle();
  // The stop event of the current cycle: set by a stop of the service; accept and client threads
  // wait on it. Never null once a cycle has begun.
  std::shared_ptr<platform::Event> StopEvent() const;
  // Set when the cycle ends without a stop (one accept thread failed): the surviving accept
  // threads end on it. Client threads do not watch it; their connections go on.
  std::shared_ptr<platform::Event> CycleEndEvent() const;
  // A stop of the service: sets the current stop event, and that of any cycle begun after it.
  void Stop();

  // Runs `body` on a client thread (one left waiting by an ended session, or a new one) and
  // appends it to the client list. Returns false when no thread can be had (or the server is at
  // its client limit). Sessions that have already ended are taken out of the list here.
  bool StartClientThread(std::function<void()> body);
  // The cycle's end: logs "Exit ThreadID = %d" for every listed client thread and empties the list.
  // The threads go on; they end on their own stop event and are joined by JoinClientThreads.
  void ReleaseClientThreads();
  // After the service has stopped: sets the stop event of every cycle so far, waits for every
  // session to end and ends every client thread.
  void JoinClientThreads();

  std::size_t RunningClientCount() const;

  // What client sessions hand their messages to; set once before serving starts. Without one a
  // session closes its connection at the first message.
  void SetConnectionHandlerFactory(ConnectionHandlerFactory factory);
  std::unique_ptr<ConnectionHandler> MakeConnectionHandler(const ConnectionPeer& peer) const;

  // A connection over the cap (the MaxConnections setting) is refused at once (reset).
  void SetMaxClientsForTesting(std::size_t cap) { m_maxClients = cap; }

 private:
  struct ClientEntry {
    std::shared_ptr<std::atomic<int>> threadId;
    std::shared_ptr<std::atomic<bool>> finished;
    std::shared_ptr<platform::Event> stopEvent;
  };
  void ReapFinishedLocked();

  mutable std::mutex m_cycleLock;
  std::shared_ptr<platform::Event> m_stopEvent;
  std::shared_ptr<platform::Event> m_cycleEndEvent;
  bool m_stopped = false;

  mutable std::mutex m_factoryLock;
  ConnectionHandlerFactory m_handlerFactory;

  mutable std::mutex m_clientLock;  // the client list lock
  std::list<ClientEntry> m_clients;
  std::list<ClientEntry> m_released;  // threads of ended cycles, still to be joined
  std::size_t m_maxClients;
  ClientThreads m_threads;
};

// The one server object of the process.
WebSocketServer& TheServer();
