// Single reads and writes on a connection's byte stream (plain socket or TLS state), and waiting
// for the socket when a read or write would block. Runs on the thread that owns the connection.
#pragma once

#include <cstddef>

#include "websocket/connection.h"

enum class IoStatus { kDone, kWouldBlock, kClosed, kFailed };

struct IoResult {
  IoStatus status = IoStatus::kFailed;
  long count = 0;          // bytes moved (kDone)
  int code = 0;            // TLS: the library's error code; plain: the socket error
  bool wantWrite = false;  // kWouldBlock: the TLS state waits for the socket to take bytes
};

// One attempt, never waiting.
IoResult ReadSome(const Transport& t, void* buffer, std::size_t size, bool peek);
IoResult WriteSome(const Transport& t, const void* data, std::size_t size);

// Waits until the socket is ready in the direction asked for, the stop event is set, or
// t.idleTimeoutMs passes. Returns 0 when ready, 258 on time-out, 995 on the stop event, or the
// socket error.
int WaitForTransport(const Transport& t, bool forWrite);

// Reads at least one byte (up to size), waiting while the stream would block. The result is
// kDone, kClosed or kFailed (a time-out or stop is kFailed with code 258 or 995).
IoResult ReadWaiting(const Transport& t, void* buffer, std::size_t size, bool peek);

// Writes every byte, continuing after partial writes and waiting while the socket is full.
// Returns 0, or the failure code (TLS: the library's error code; plain: the socket error).
int WriteFully(const Transport& t, const void* data, std::size_t size);
