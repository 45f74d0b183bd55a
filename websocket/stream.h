// Single reads and writes on a connection's byte stream (plain socket or TLS state), and waiting
// for the socket when a read or write would block. Runs on the thread that owns the connection.
#pragma once

#include <cstddef>

#include "platform/base/deadline.h"
#include "websocket/connection.h"

enum class IoStatus { kDone, kWouldBlock, kClosed, kFailed, kTimedOut, kStopped };

// What one attempt did. Each failure field belongs to one domain only, so no number is read in
// the wrong one: `tlsClass` is the library's SSL_get_error class (2 wants to read, 5 system call,
// ...), `tlsQueue` its oldest queued error code, `socketError` the Windows Sockets code (10035
// would block, 10054 reset, ...).
struct IoResult {
  IoStatus status = IoStatus::kFailed;
  long count = 0;               // bytes moved (kDone)
  int tlsClass = 0;             // TLS only
  unsigned long tlsQueue = 0;   // TLS only
  int socketError = 0;          // plain socket, or the socket below a failing TLS call
  bool wantWrite = false;       // kWouldBlock: the stream waits for the socket to take bytes
};

// One attempt, never waiting.
IoResult ReadSome(const Transport& t, void* buffer, std::size_t size, bool peek);
IoResult WriteSome(const Transport& t, const void* data, std::size_t size);
// One read of a plain socket in blocking mode, waiting for data without a limit; a shutdown of the
// socket for reading ends it (kClosed).
IoResult ReadWaiting(const Transport& t, void* buffer, std::size_t size);

// Waits until the socket is ready in the direction asked for, the deadline passes or the thread's
// cancel watch fires (the stop event, or the page hanging up). kDone when ready, kTimedOut,
// kStopped (cancelled), or kFailed with socketError.
IoResult WaitForTransport(const Transport& t, bool forWrite, const platform::Deadline& deadline);

// Writes every byte, continuing after partial writes and waiting while the socket is full, all
// within t.timeLimitMs of the first write that found it full. kDone, or the failure.
IoResult WriteFully(const Transport& t, const void* data, std::size_t size);

// The system's integer for a failed result: the socket error, 258 for a time-out, 995 for a stop;
// for TLS the queued library error code, or the socket error when the queue is empty.
int SystemCode(const IoResult& r);
