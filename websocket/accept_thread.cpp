#include "websocket/accept_thread.h"

#include <poll.h>

#include "log/log.h"
#include "service/websocket_server.h"

namespace {

// Until the listeners exist, an accept thread only waits for the end of its cycle.
int WaitForCycleEnd(WebSocketServer& server, const char* successLine) {
  const auto stop = server.StopEvent();
  const auto cycleEnd = server.CycleEndEvent();
  pollfd fds[2] = {{stop->fd(), POLLIN, 0}, {cycleEnd->fd(), POLLIN, 0}};
  while (::poll(fds, 2, -1) <= 0) {
  }
  WriteLog("STOP AcceptThread");
  WriteLog("%s", successLine);
  return 0;
}

}  // namespace

int AcceptThread(WebSocketServer& server) { return WaitForCycleEnd(server, "AcceptThread Success!"); }
int AcceptThread_SSL(WebSocketServer& server) { return WaitForCycleEnd(server, "AcceptThread_SSL Success!"); }
int AcceptThread_FSP(WebSocketServer& server) { return WaitForCycleEnd(server, "AcceptThread_FSP Success!"); }
