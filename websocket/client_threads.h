// The threads that run client sessions, one session at a time each. A thread whose session has
// ended waits a while for the next one instead of ending: starting and ending a thread for every
// connection weighed on each new connection (bench/README.md).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

class ClientThreads {
 public:
  // How long a thread without a session waits for the next one, and how many wait at most: pages
  // open connections in bursts; a quiet service keeps no threads beyond these.
  static constexpr std::chrono::milliseconds kIdleWait{10'000};
  static constexpr std::size_t kMaxIdle = 64;

  ClientThreads() = default;
  ClientThreads(const ClientThreads&) = delete;
  ClientThreads& operator=(const ClientThreads&) = delete;
  ~ClientThreads() { JoinAll(); }

  // Runs `body` on a waiting thread, or on a new one. Returns false when no thread could be
  // started (then `body` has not run and never will).
  bool Run(std::function<void()> body);
  // Waits for every running body to return, then ends every thread. Later calls of Run start
  // new threads.
  void JoinAll();

  // Threads that have not ended, running a session or waiting for one.
  std::size_t ThreadCountForTesting() const;
  std::size_t IdleCountForTesting() const;
  void SetIdleWaitForTesting(std::chrono::milliseconds wait) { m_idleWait = wait; }

 private:
  struct Worker {
    std::thread thread;
    std::function<void()> next;  // handed over by Run while the worker waits
    bool idle = false;
    bool done = false;  // its loop has returned: only the join is left
    std::condition_variable wake;
  };
  void Loop(Worker& self, std::function<void()> body);
  // Joins and drops the workers whose loops have returned. With m_lock held.
  void ReapLocked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex m_lock;
  std::list<Worker> m_workers;
  std::size_t m_idle = 0;
  bool m_quit = false;
  std::chrono::milliseconds m_idleWait = kIdleWait;
};
