#include "websocket/client_threads.h"

#include <system_error>
#include <vector>

bool ClientThreads::Run(std::function<void()> body) {
  std::unique_lock lock(m_lock);
  ReapLocked(lock);
  for (Worker& w : m_workers) {
    if (!w.idle) continue;
    w.idle = false;
    --m_idle;
    w.next = std::move(body);
    w.wake.notify_one();
    return true;
  }
  Worker& w = m_workers.emplace_back();
  try {
    w.thread = std::thread([this, &w, first = std::move(body)]() mutable { Loop(w, std::move(first)); });
  } catch (const std::system_error&) {
    m_workers.pop_back();
    return false;
  }
  return true;
}

void ClientThreads::Loop(Worker& self, std::function<void()> body) {
  for (;;) {
    body();
    body = nullptr;  // what the session held goes now, not when the next one comes
    std::unique_lock lock(m_lock);
    if (m_quit || m_idle >= kMaxIdle) break;
    self.idle = true;
    ++m_idle;
    self.wake.wait_for(lock, m_idleWait, [&] { return self.next != nullptr || m_quit; });
    if (!self.next) {
      self.idle = false;
      --m_idle;
      break;
    }
    body = std::move(self.next);
    self.next = nullptr;
  }
  std::lock_guard lock(m_lock);
  self.done = true;
}

void ClientThreads::ReapLocked(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> ended;
  for (auto it = m_workers.begin(); it != m_workers.end();) {
    if (it->done) {
      ended.push_back(std::move(it->thread));
      it = m_workers.erase(it);
    } else {
      ++it;
    }
  }
  // A done worker has left its loop; only its last few instructions may still run.
  lock.unlock();
  for (auto& t : ended) {
    if (t.joinable()) t.join();  // JoinAll may have joined it already
  }
  lock.lock();
}

void ClientThreads::JoinAll() {
  std::list<Worker> all;
  {
    std::lock_guard lock(m_lock);
    m_quit = true;
    for (Worker& w : m_workers) w.wake.notify_one();
  }
  // Workers stay where they are (they refer to themselves) until every loop has returned.
  for (;;) {
    std::thread next;
    {
      std::lock_guard lock(m_lock);
      for (Worker& w : m_workers) {
        if (w.thread.joinable()) {
          next = std::move(w.thread);
          break;
        }
      }
      if (!next.joinable()) {
        m_workers.clear();
        m_idle = 0;
        m_quit = false;
        return;
      }
    }
    next.join();
  }
}

std::size_t ClientThreads::ThreadCountForTesting() const {
  std::lock_guard lock(m_lock);
  std::size_t n = 0;
  for (const Worker& w : m_workers) n += w.done ? 0 : 1;
  return n;
}

std::size_t ClientThreads::IdleCountForTesting() const {
  std::lock_guard lock(m_lock);
  return m_idle;
}
