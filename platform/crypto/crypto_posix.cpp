/*
 * Computes digests and runs unpadded AES-256-CBC through OpenSSL's EVP interface. Acquire fetches
 * the cipher, Derive hashes the pass phrase into the key, and Restart loads key and vector into
 * the context that each Update then advances. Failures in Acquire, Derive and Restart set the last
 * error, while ComputeDigest and Update only return false.
 */
#include "platform/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

#include "platform/base/error.h"

namespace platform {
namespace {

struct MdDeleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
using FetchedMd = std::unique_ptr<EVP_MD, MdDeleter>;

// The digests fetched from their provider once: named by EVP_sha1() or EVP_md5(), the library
// looks the implementation up again on every use, a cost that showed in every handshake
// (bench/README.md). The built-in names stand in if a fetch fails.
const EVP_MD* Md(DigestKind kind) {
  // Both fetches run on the first call, whichever digest is asked for; static initialisation lets
  // concurrent first callers wait for one result.
  static const FetchedMd sha1(EVP_MD_fetch(nullptr, "SHA1", nullptr));
  static const FetchedMd md5(EVP_MD_fetch(nullptr, "MD5", nullptr));
  switch (kind) {
    case DigestKind::kSha1: return sha1 ? sha1.get() : EVP_sha1();
    case DigestKind::kMd5: return md5 ? md5.get() : EVP_md5();
    case DigestKind::kSha256: break;
  }
  return EVP_sha256();
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct CipherDeleter {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

const unsigned char kZeroIv[AesChain::kBlockSize] = {};

}  // namespace

bool ComputeDigest(DigestKind kind, const void* data, std::size_t size, unsigned char* out) {
  static const unsigned char kNothing = 0;
  unsigned int length = 0;
  // An empty input may come with a null pointer, so a valid address is passed in its place; with
  // size 0 it is not read.
  return EVP_Digest(size != 0 ? data : &kNothing, size, out, &length, Md(kind), nullptr) == 1 &&
         length == DigestSize(kind);
}

void SecureZero(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

struct CryptoProvider::Impl {
  std::unique_ptr<EVP_CIPHER, CipherDeleter> cipher;
};

CryptoProvider::CryptoProvider(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
CryptoProvider::~CryptoProvider() = default;

std::unique_ptr<CryptoProvider> CryptoProvider::Acquire() {
  auto impl = std::make_unique<Impl>();
  impl->cipher.reset(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr));
  if (!impl->cipher) {
    SetLastError(kNteFail);
    return nullptr;
  }
  return std::unique_ptr<CryptoProvider>(new CryptoProvider(std::move(impl)));
}

// The key and a context that holds its expanded form; the context runs without padding.
struct AesChain::Impl {
  // Borrowed from the provider, which must therefore outlive every Restart of the chain.
  const EVP_CIPHER* cipher = nullptr;
  bool encrypt = true;
  std::array<unsigned char, 32> key{};
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx{EVP_CIPHER_CTX_new()};
  ~Impl() { OPENSSL_cleanse(key.data(), key.size()); }
};

AesChain::AesChain(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
AesChain::~AesChain() = default;

std::unique_ptr<AesChain> AesChain::Derive(const CryptoProvider& provider, const void* passPhrase, std::size_t length,
                                           bool encrypt) {
  auto impl = std::make_unique<Impl>();
  impl->cipher = provider.impl().cipher.get();
  impl->encrypt = encrypt;
  // The context is created by a member initialiser, which cannot report failure, so a null one is
  // caught here.
  if (!impl->ctx || !ComputeDigest(DigestKind::kSha256, passPhrase, length, impl->key.data())) {
    SetLastError(kNteFail);
    return nullptr;
  }
  std::unique_ptr<AesChain> chain(new AesChain(std::move(impl)));
  if (!chain->Restart()) return nullptr;
  return chain;
}

bool AesChain::Restart() {
  Impl& c = *m_impl;
  // Passing the key and vector again also drops the chaining state and any partial block left by
  // earlier Updates.
  const int started = c.encrypt ? EVP_EncryptInit_ex2(c.ctx.get(), c.cipher, c.key.data(), kZeroIv, nullptr)
                                : EVP_DecryptInit_ex2(c.ctx.get(), c.cipher, c.key.data(), kZeroIv, nullptr);
  // With padding on, decryption would hold back the last block: 32 bytes in would give 16 out, and
  // Update would report failure.
  if (started == 1 && EVP_CIPHER_CTX_set_padding(c.ctx.get(), 0) == 1) return true;
  SetLastError(kNteFail);
  return false;
}

bool AesChain::Update(const unsigned char* in, unsigned char* out, std::size_t size) {
  if (size == 0) return true;
  int written = 0;
  const int ok = m_impl->encrypt ? EVP_EncryptUpdate(m_impl->ctx.get(), out, &written, in, static_cast<int>(size))
                                 : EVP_DecryptUpdate(m_impl->ctx.get(), out, &written, in, static_cast<int>(size));
  // A size that is not whole blocks fails here: 20 bytes give 16 written, and the other 4 wait in
  // the context, so the chain is out of step until Restart.
  return ok == 1 && static_cast<std::size_t>(written) == size;
}

}  // namespace platform
