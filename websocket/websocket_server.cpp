/*
 * Keeps the events of the current serving cycle and the client threads of all cycles.
 * StartClientThread gives each entry the stop event current at that moment, so entries of older
 * cycles can still be stopped after BeginCycle has replaced it. ReleaseClientThreads moves a
 * cycle's entries to a second list, and JoinClientThreads stops and waits for both. Cycle, factory
 * and client state each have their own lock.
 */
#include "websocket/websocket_server.h"

#include "config/settings.h"
#include "log/log.h"
#include "platform/base/error.h"
#include "platform/base/thread_id.h"

WebSocketServer::WebSocketServer() : m_maxClients(config::GetSettings().maxConnections) {}

WebSocketServer::~WebSocketServer() { JoinClientThreads(); }

std::uint32_t WebSocketServer::BeginCycle() {
  auto stop = std::make_shared<platform::Event>();
  // Both events are checked before either member is replaced, so a failure leaves the current pair
  // intact.
  if (!stop->valid()) return platform::GetLastError();
  auto cycleEnd = std::make_shared<platform::Event>();
  if (!cycleEnd->valid()) return platform::GetLastError();
  std::lock_guard guard(m_cycleLock);
  m_stopEvent = std::move(stop);
  m_cycleEndEvent = std::move(cycleEnd);
  // A stop that came while no cycle ran (between two cycles, or before the first) still counts.
  if (m_stopped) m_stopEvent->Set();
  return 0;
}

std::shared_ptr<platform::Event> WebSocketServer::StopEvent() const {
  std::lock_guard guard(m_cycleLock);
  return m_stopEvent;
}

std::shared_ptr<platform::Event> WebSocketServer::CycleEndEvent() const {
  std::lock_guard guard(m_cycleLock);
  return m_cycleEndEvent;
}

void WebSocketServer::Stop() {
  std::lock_guard guard(m_cycleLock);
  m_stopped = true;
  if (m_stopEvent) m_stopEvent->Set();
}

void WebSocketServer::ReapFinishedLocked() {
  for (auto* list : {&m_clients, &m_released}) {
    list->remove_if([](const ClientEntry& e) { return e.finished->load(); });
  }
}

bool WebSocketServer::StartClientThread(std::function<void()> body) {
  // Held until the entry is appended, so two accept threads cannot both take the last place.
  // StopEvent takes the cycle lock inside this one; code holding the cycle lock must not take the
  // client lock.
  std::lock_guard guard(m_clientLock);
  ReapFinishedLocked();
  // Released sessions still count: with a cap of 5, three current and two released ones refuse the
  // next.
  if (m_clients.size() + m_released.size() >= m_maxClients) return false;
  ClientEntry entry;
  entry.threadId = std::make_shared<std::atomic<int>>(0);
  entry.finished = std::make_shared<std::atomic<bool>>(false);
  entry.stopEvent = StopEvent();
  const bool started = m_threads.Run([body = std::move(body), id = entry.threadId, done = entry.finished] {
    id->store(static_cast<int>(platform::CurrentThreadId()));
    body();
    // Set last, since the entry may be reaped as soon as this is true; the shared pointers keep
    // both flags alive for the thread.
    done->store(true);
  });
  if (!started) return false;
  m_clients.push_back(std::move(entry));
  return true;
}

void WebSocketServer::ReleaseClientThreads() {
  std::lock_guard guard(m_clientLock);
  for (auto& entry : m_clients) WriteLog("Exit ThreadID = %d", entry.threadId->load());
  m_released.splice(m_released.end(), m_clients);
}

void WebSocketServer::JoinClientThreads() {
  std::list<ClientEntry> all;
  {
    // The lists are emptied under the lock but the waiting happens outside it, so a session that
    // needs the client lock can still finish.
    std::lock_guard guard(m_clientLock);
    all.splice(all.end(), m_clients);
    all.splice(all.end(), m_released);
  }
  for (auto& entry : all) {
    if (entry.stopEvent) entry.stopEvent->Set();
  }
  m_threads.JoinAll();
}

std::size_t WebSocketServer::RunningClientCount() const {
  std::lock_guard guard(m_clientLock);
  std::size_t n = 0;
  for (const auto* list : {&m_clients, &m_released}) {
    for (const auto& e : *list) n += e.finished->load() ? 0 : 1;
  }
  return n;
}

void WebSocketServer::SetConnectionHandlerFactory(ConnectionHandlerFactory factory) {
  std::lock_guard guard(m_factoryLock);
  m_handlerFactory = std::move(factory);
}

std::unique_ptr<ConnectionHandler> WebSocketServer::MakeConnectionHandler(const ConnectionPeer& peer) const {
  std::lock_guard guard(m_factoryLock);
  // The factory runs under the lock, so it must not call back into SetConnectionHandlerFactory or
  // this method.
  return m_handlerFactory ? m_handlerFactory(peer) : nullptr;
}

WebSocketServer& TheServer() {
  static WebSocketServer server;
  return server;
}
