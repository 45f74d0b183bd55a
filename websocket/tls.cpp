#include "websocket/tls.h"

#include <memory>
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include "log/log.h"
#include "platform/files/resource.h"

namespace {

constexpr int kBundleResourceId = 101;

struct Pkcs12Free { void operator()(PKCS12* p) const { PKCS12_free(p); } };
struct KeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct CertFree { void operator()(X509* p) const { X509_free(p); } };
struct CertStackFree { void operator()(STACK_OF(X509)* p) const { sk_X509_pop_free(p, X509_free); } };
using CtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// The library's text for its oldest queued error, cut as a 1024-byte buffer would hold it.
std::string OldestErrorText() {
  char text[1024] = {};
  ERR_error_string_n(ERR_peek_error(), text, sizeof text);
  return text;
}

CtxPtr MakeContext() {
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return ctx;
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  // A record is taken from the socket in one read with what follows it, not its header first:
  // the session looks at the library's buffer before it waits on the socket.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  // The ECDH curve is chosen automatically by the library; nothing to switch on.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  // No session is ever resumed (see IgnoreTicket), so none is handed out: a ticket costs an
  // encryption and a record per handshake.
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  SSL_CTX_set_info_callback(ctx.get(), SslInfoCallback);
  return ctx;
}

bool LoadBundle(SSL_CTX* ctx, std::string_view password) {
  const auto bundle = platform::FindResource("BIN", kBundleResourceId);
  if (!bundle) return false;
  const unsigned char* p = bundle->data();
  std::unique_ptr<PKCS12, Pkcs12Free> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bundle->size())));
  if (!p12) {
    WriteLog("d2i_PKCS12_fp Fail");
    return false;
  }
  EVP_PKEY* rawKey = nullptr;
  X509* rawCert = nullptr;
  STACK_OF(X509)* rawChain = nullptr;
  const std::string pass(password);
  const int parsed = PKCS12_parse(p12.get(), pass.c_str(), &rawKey, &rawCert, &rawChain);
  std::unique_ptr<EVP_PKEY, KeyFree> key(rawKey);
  std::unique_ptr<X509, CertFree> cert(rawCert);
  std::unique_ptr<STACK_OF(X509), CertStackFree> chain(rawChain);
  if (parsed != 1) {
    WriteLog("[PKCS12_parse]\n%s\n", OldestErrorText().c_str());
    return false;
  }
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1) {
    WriteLog("[SSL_CTX_use_certificate]\n%s\n", OldestErrorText().c_str());
    return false;
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    WriteLog("[SSL_CTX_use_PrivateKey]\n%s\n", OldestErrorText().c_str());
    return false;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    WriteLog("[SSL_CTX_check_private_key]\n%s\n", OldestErrorText().c_str());
    return false;
  }
  return true;
}

const char* RoleWord(int where) {
  if (where & 0x1000) return "SSL_connect";
  if (where & 0x2000) return "SSL_accept";
  return "undefined";
}

// A context with the bundle loaded, or null (logged).
CtxPtr MakeLoadedContext(std::string_view bundlePassword) {
  ERR_clear_error();
  CtxPtr ctx = MakeContext();
  if (!ctx || !LoadBundle(ctx.get(), bundlePassword)) return nullptr;
  return ctx;
}

// Ignores every ticket a page presents (a new one is sent as usual): with one context per cycle a
// ticket could otherwise resume a session, which a context per connection never allowed.
SSL_TICKET_RETURN IgnoreTicket(SSL*, SSL_SESSION*, const unsigned char*, size_t, SSL_TICKET_STATUS, void*) {
  return SSL_TICKET_RETURN_IGNORE_RENEW;
}

}  // namespace

void SslReleaser::operator()(SSL* ssl) const { ReleaseSSL(ssl); }

SslPtr SetSSL() { return SetSSL(QUILLON_SERVER_BUNDLE_PASSWORD); }

SslPtr SetSSL(std::string_view bundlePassword) {
  CtxPtr ctx = MakeLoadedContext(bundlePassword);
  if (!ctx) return nullptr;
  // The state keeps its own reference to the context, so the context goes with the state.
  return SslPtr(SSL_new(ctx.get()));
}

TlsServerContext::TlsServerContext() : m_password(QUILLON_SERVER_BUNDLE_PASSWORD) {}

SslPtr TlsServerContext::NewState() {
  if (!m_ctx) {
    m_ctx = MakeLoadedContext(m_password);
    if (!m_ctx) return nullptr;
    SSL_CTX_set_session_ticket_cb(m_ctx.get(), nullptr, IgnoreTicket, nullptr);
  }
  return SslPtr(SSL_new(m_ctx.get()));
}

void SslInfoCallback(const SSL* ssl, int where, int ret) {
  const char* role = RoleWord(where);
  if (where & SSL_CB_LOOP) {
    WriteLog("%s:%s\n", role, SSL_state_string_long(ssl));
  } else if (where & SSL_CB_ALERT) {
    WriteLog("SSL3 alert %s:%s:%s\n", (where & SSL_CB_READ) ? "read" : "write", SSL_alert_type_string_long(ret),
             SSL_alert_desc_string_long(ret));
  } else if ((where & SSL_CB_EXIT) && ret == 0) {
    WriteLog("%s:failed in %s\n", role, SSL_state_string_long(ssl));
  } else if ((where & SSL_CB_EXIT) && ret < 0) {
    WriteLog("%s:error in %s\n", role, SSL_state_string_long(ssl));
  }
}

void ReleaseSSL(SSL* ssl) {
  if (!ssl) return;
  // A handshake that never finished has no session to close: that counts as a completed shutdown
  // (the library would refuse the call while in its handshake).
  if (!SSL_is_init_finished(ssl)) {
    SSL_free(ssl);
    return;
  }
  ERR_clear_error();
  const int rc = SSL_shutdown(ssl);
  if (rc != 1) WriteLog("SSL_shutdown Error = %d", SSL_get_error(ssl, rc));
  SSL_free(ssl);
}

SslPtr BeginTlsAccept(int socket, TlsServerContext* context) {
  SslPtr ssl = context ? context->NewState() : SetSSL();
  if (!ssl) {
    WriteLog("SetSSL() Fail");
    return nullptr;
  }
  ERR_clear_error();
  const int rc = SSL_set_fd(ssl.get(), socket);
  if (rc != 1) {
    WriteLog("SSL_set_fd Error Code = %d\n", SSL_get_error(ssl.get(), rc));
    return nullptr;
  }
  SSL_set_accept_state(ssl.get());
  return ssl;
}

TlsAcceptStep ContinueTlsAccept(SSL* ssl) {
  ERR_clear_error();
  const int rc = SSL_accept(ssl);
  if (rc == 1) {
    WriteLog("SSL Version : %s", SSL_get_version(ssl));
    WriteLog("SSL_accept Success");
    return TlsAcceptStep::kDone;
  }
  WriteLog("SSL_accept Return Value = %d\n", rc);
  const int code = SSL_get_error(ssl, rc);
  if (code == SSL_ERROR_WANT_READ) return TlsAcceptStep::kWantRead;
  if (code == SSL_ERROR_WANT_WRITE) return TlsAcceptStep::kWantWrite;
  WriteLog("SSL_accept Error Code = %d\n", code);
  return TlsAcceptStep::kFailed;
}
