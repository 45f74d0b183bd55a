// Runs the real accept loop of the plain WebSocket port on a free loopback port, with every accept
// failing as it does when the process has run out of descriptors (EMFILE), while the connections
// that the test opens wait in the backlog. Prints the port once accepts fail, then accepts until
// it is killed (or for at most a minute). For the test of the accept loop's back-off.
//
// The failure comes from a system-call filter rather than a low descriptor limit: the sanitizers'
// runtime needs descriptors of its own (it checks memory through a pipe), and without any it
// reports faults that are not there.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "platform/base/fd.h"
#include "platform/net/socket.h"
#include "websocket/accept_thread.h"
#include "websocket/websocket_server.h"

namespace {

// From here on accept4 (and accept) answer EMFILE; every other call goes through.
bool FailEveryAccept() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept4, 2, 0),
#ifdef __NR_accept
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept, 1, 0),
#else
      BPF_JUMP(BPF_JMP | BPF_JA, 0, 0, 0),
#endif
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
  };
  const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Accepting really fails now, and with the error of exhausted descriptors.
bool AcceptFails(int listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) < 0 && errno == EMFILE;
}

}  // namespace

int main() {
  ::alarm(60);  // never outlives a test that lost track of it
  WebSocketServer server;
  server.BeginCycle();
  platform::UniqueFd listener = CreateListener(0);
  if (!listener) return 1;
  const unsigned port = platform::LocalPort(listener.get());
  if (!FailEveryAccept() || !AcceptFails(listener.get())) return 2;
  std::printf("%u\n", port);
  std::fflush(stdout);
  return AcceptLoop(server, std::move(listener), kWebSocketPort) == 0 ? 0 : 3;
}
