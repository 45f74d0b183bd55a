// TCP sockets on the loopback address and socket pairs (waiting for several: platform/sync/wait.h).
// Failures return an invalid descriptor, false or -1 with the last error (platform/error.h) set to
// the Windows Sockets code (10035 would block, 10048 address in use, 10054 reset, ...).
// Writing to a socket whose peer has gone never raises a signal: the first use of this layer sets
// the broken-pipe signal to be ignored for the process, so the write fails with an error instead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/fd.h"
#include "platform/base/native_handle.h"
#include "platform/sync/wait.h"

namespace platform {

// An IPv4 stream socket (close-on-exec).
UniqueFd CreateTcpSocket();
bool SetReuseAddress(NativeHandle socket);
// Linger on with a time-out of 0 s: closing resets the connection at once.
bool SetLingerReset(NativeHandle socket);
// TCP_NODELAY: small writes go out at once instead of waiting for the peer's acknowledgement.
bool SetNoDelay(NativeHandle socket);
bool BindLoopback(NativeHandle socket, std::uint16_t port);  // 127.0.0.1; port 0 picks a free one
bool ListenMaxBacklog(NativeHandle socket);
std::uint16_t LocalPort(NativeHandle socket);  // 0 when unknown

// Accepts one pending connection and makes it non-blocking, with TCP_NODELAY: replies, handshake
// flights and TLS records go out at once instead of waiting on the page's delayed acknowledgement
// (Nagle's algorithm would hold a small write back up to 40 ms). Invalid (10035) when none is
// waiting.
UniqueFd AcceptConnection(NativeHandle listener);

// One receive: the byte count, 0 when the peer has closed, -1 on failure (10035 would block).
long SocketRecv(NativeHandle socket, void* buffer, std::size_t size, bool peek);
// One send: the byte count or -1 on failure.
long SocketSend(NativeHandle socket, const void* data, std::size_t size);
// The same, never waiting whatever the socket's mode (a blocking socket answers 10035 too).
long SocketTryRecv(NativeHandle socket, void* buffer, std::size_t size, bool peek);
long SocketTrySend(NativeHandle socket, const void* data, std::size_t size);
// One receive on a blocking socket, waiting for data: the byte count, 0 when the peer has closed
// (or the socket was shut down for reading), -1 on failure.
long SocketRecvWaiting(NativeHandle socket, void* buffer, std::size_t size);
// Both directions.
void ShutdownSocket(NativeHandle socket);

// A blocking client connection to 127.0.0.1:port; a connected pair of stream sockets (blocking).
UniqueFd ConnectLoopback(std::uint16_t port);
bool CreateSocketPair(UniqueFd& first, UniqueFd& second);

}  // namespace platform
