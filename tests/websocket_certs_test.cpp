#include <gtest/gtest.h>

#include <memory>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <string>

#include "platform/files/resource.h"
#include "support/ws_test_support.h"

namespace {

struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct StoreFree { void operator()(X509_STORE* p) const { X509_STORE_free(p); } };
struct StoreCtxFree { void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); } };
using CertPtr = std::unique_ptr<X509, X509Free>;

CertPtr LoadPem(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), std::fclose);
  if (!file) return nullptr;
  return CertPtr(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
}

std::string CertDir() { return std::string(QUILLON_BINARY_DIR) + "/certs/"; }

// OpenSSL's own chain verification against the build's authority alone: 0 or the X509_V_ERR code.
int Verify(X509* cert, const char* ip, const char* host) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), LoadPem(CertDir() + "quillon-ca.pem").get());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (ip) X509_VERIFY_PARAM_set1_ip_asc(param, ip);
  if (host) X509_VERIFY_PARAM_set1_host(param, host, 0);
  return X509_verify_cert(ctx.get()) == 1 ? 0 : X509_STORE_CTX_get_error(ctx.get());
}

TEST(Certificates, AuthorityProfile) {
  CertPtr ca = LoadPem(CertDir() + "quillon-ca.pem");
  ASSERT_TRUE(ca);
  char subject[256];
  X509_NAME_oneline(X509_get_subject_name(ca.get()), subject, sizeof subject);
  EXPECT_STREQ(subject, "/C=KR/O=OrvixSolutions/OU=OpsDesk/CN=OrvixSolutions LocalCA");
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(ca.get())), 1);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(ca.get())), EVP_PKEY_EC);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(ca.get())), 256);
  EXPECT_EQ(X509_get_signature_nid(ca.get()), NID_ecdsa_with_SHA256);
  EXPECT_TRUE(X509_check_ca(ca.get()));
  EXPECT_NE(X509_get_ext_by_NID(ca.get(), NID_name_constraints, -1), -1);
  // Its key is gone from the build output.
  std::unique_ptr<FILE, int (*)(FILE*)> key(std::fopen((CertDir() + "work/ca.key").c_str(), "r"), std::fclose);
  EXPECT_FALSE(key);
}

TEST(Certificates, ServedCertificateVerifiesForLoopbackOnly) {
  // The certificate inside the embedded bundle is the one served (the TLS tests connect with it).
  ASSERT_TRUE(platform::FindResource("BIN", 101));
  EXPECT_TRUE(platform::FindResource("bin", 101));
  EXPECT_FALSE(platform::FindResource("BIN", 102));

  CertPtr server = LoadPem(CertDir() + "quillon-server.pem");
  ASSERT_TRUE(server);
  // An ECDSA P-256 key: accepted by every browser, and the cheapest signature per TLS handshake.
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(server.get())), EVP_PKEY_EC);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(server.get())), 256);
  EXPECT_EQ(Verify(server.get(), "127.0.0.1", nullptr), 0);
  EXPECT_EQ(Verify(server.get(), nullptr, "localhost"), 0);
  EXPECT_EQ(Verify(server.get(), "127.0.0.2", nullptr), X509_V_ERR_IP_ADDRESS_MISMATCH);

  // The authority's name constraints refuse a certificate it signed for any other name.
  CertPtr probe = LoadPem(CertDir() + "quillon-probe-other-names.pem");
  ASSERT_TRUE(probe);
  EXPECT_EQ(Verify(probe.get(), nullptr, "example.com"), X509_V_ERR_PERMITTED_VIOLATION);
  EXPECT_EQ(Verify(probe.get(), "10.1.2.3", nullptr), X509_V_ERR_PERMITTED_VIOLATION);
}

}  // namespace
