// The TLS side of port 52075: a server context per connection, made from the embedded PKCS#12
// bundle ("BIN" 101, opened with the build setting ServerBundlePassword), the server handshake in
// non-blocking steps, the information callback that logs its progress, and the release of a state.
// Runs on the TLS accept thread; a finished state then belongs to its connection's client thread.
#pragma once

#include <openssl/ssl.h>
#include <string_view>

#include "websocket/connection.h"

// A new TLS connection state made from a new context (which it owns), or null (logged).
SslPtr SetSSL();
SslPtr SetSSL(std::string_view bundlePassword);

void SslInfoCallback(const SSL* ssl, int where, int ret);

// Sends the closing alert and frees the state (null: nothing).
void ReleaseSSL(SSL* ssl);

// The server handshake on an accepted non-blocking socket, one step at a time.
enum class TlsAcceptStep { kDone, kWantRead, kWantWrite, kFailed };
// SetSSL and attaches the socket; null on failure (logged "SetSSL() Fail" or the attach failure).
SslPtr BeginTlsAccept(int socket);
// Runs the handshake as far as the socket allows. kFailed: logged; the caller releases the state.
TlsAcceptStep ContinueTlsAccept(SSL* ssl);
