// The TLS side of port 52075: a server context made from the embedded PKCS#12 bundle ("BIN" 101,
// opened with the build setting ServerBundlePassword) once per serving cycle, the server handshake
// in non-blocking steps, the information callback that logs its progress, and the release of a
// state. Runs on the TLS accept thread; a finished state then belongs to its connection's client
// thread.
#pragma once

#include <openssl/ssl.h>
#include <memory>
#include <string>
#include <string_view>

#include "websocket/connection.h"

// A new TLS connection state made from a new context (which it owns), or null (logged).
SslPtr SetSSL();
SslPtr SetSSL(std::string_view bundlePassword);

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// The server context of one serving cycle, kept by the TLS accept thread. It is made, exactly as
// SetSSL makes one, for the first connection that needs it and serves the cycle's later
// connections; a context that could not be made is not kept, so each new connection tries again
// and logs its own failure. Connection states hold a reference, so the context outlives the cycle
// as long as they do. Every connection makes a full handshake, as with a context of its own: a
// session ticket that a page presents is never taken.
class TlsServerContext {
 public:
  TlsServerContext();  // opened with ServerBundlePassword
  explicit TlsServerContext(std::string_view bundlePassword) : m_password(bundlePassword) {}

  // A new connection state from the cycle's context, or null (logged as SetSSL logs).
  SslPtr NewState();

 private:
  std::string m_password;
  std::unique_ptr<SSL_CTX, SslCtxFree> m_ctx;
};

void SslInfoCallback(const SSL* ssl, int where, int ret);

// Sends the closing alert and frees the state (null: nothing).
void ReleaseSSL(SSL* ssl);

// The server handshake on an accepted non-blocking socket, one step at a time.
enum class TlsAcceptStep { kDone, kWantRead, kWantWrite, kFailed };
// A state from the context (or SetSSL without one) attached to the socket; null on failure (logged
// "SetSSL() Fail" or the attach failure).
SslPtr BeginTlsAccept(int socket, TlsServerContext* context = nullptr);
// Runs the handshake as far as the socket allows. kFailed: logged; the caller releases the state.
TlsAcceptStep ContinueTlsAccept(SSL* ssl);
