/*
 * Starts a program with fork and execve and collects its exit status by polling. The constructor
 * prepares all arguments before the fork, Wait reaps the child and stores the status, and the
 * destructor kills whatever has not been reaped yet. The stored status marks the process id as
 * spent.
 */
#include "support/child_process.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testing_support {
namespace {

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& o : overrides) {
    // The name keeps its "=", so "A=1" replaces "A=0" but leaves "AB=2" alone. An override of just
    // "A=" is no longer than its name and is not added back.
    const std::string name = o.substr(0, o.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    if (o.size() > name.size()) env.push_back(o);
  }
  return env;
}

// The pointers borrow the strings' buffers, so the strings must outlive them unchanged. The
// closing null ends the list for execve.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& outputFile) {
  // Built before the fork, because allocating in the child could deadlock on a lock that another
  // thread held.
  std::vector<std::string> args = argv;
  std::vector<std::string> environment = MergedEnvironment(env);
  auto argp = Pointers(args);
  auto envp = Pointers(environment);
  m_pid = ::fork();
  if (m_pid < 0) throw std::runtime_error("fork failed");
  if (m_pid == 0) {
    // A blocked-signal mask survives both fork and execve, so it is emptied for the new program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!outputFile.empty()) {
      const int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  // Once reaped, the id may belong to another process and must not be signalled.
  if (m_pid > 0 && !m_status) {
    ::kill(m_pid, SIGKILL);
    Wait(10000);
  }
}

void ChildProcess::Signal(int sig) const { ::kill(m_pid, sig); }

std::optional<int> ChildProcess::Wait(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!m_status) {
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      // A child killed by SIGKILL (9) yields 137.
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Checked after waitpid, so a timeout of 0 still polls once.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return m_status;
}

int RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outputFile,
             int timeoutMs) {
  // On a timeout the result is -1 and the destructor kills the child on return.
  ChildProcess child(argv, env, outputFile);
  return child.Wait(timeoutMs).value_or(-1);
}

}  // namespace testing_support
