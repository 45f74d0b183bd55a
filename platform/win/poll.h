// <poll.h> for the Windows build, whose C library has none: the portable wait headers
// (platform/sync/poll.h, cancel.h) speak pollfd until their wait entries stop naming it. The
// flag values are Windows Sockets' own, so its WSAPoll reads them unchanged; `fd` holds a socket
// or an event handle as an int (both are small handle values). Only the Windows build puts this
// folder on the include path.
#pragma once

struct pollfd {
  int fd;
  short events;
  short revents;
};
using nfds_t = unsigned long;

#ifndef POLLRDNORM
#define POLLRDNORM 0x0100
#define POLLRDBAND 0x0200
#define POLLIN    (POLLRDNORM | POLLRDBAND)
#define POLLPRI    0x0400
#define POLLWRNORM 0x0010
#define POLLOUT   (POLLWRNORM)
#define POLLWRBAND 0x0020
#define POLLERR    0x0001
#define POLLHUP    0x0002
#define POLLNVAL   0x0004
#endif
// The peer shut its side down: on Windows a hang-up (POLLHUP) of the socket.
#define POLLRDHUP 0x2000
