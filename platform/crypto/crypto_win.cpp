#include "platform/crypto/crypto.h"

#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstring>

#include "platform/base/error.h"

namespace platform {
namespace {

constexpr const char* kAesProviderName = "Microsoft Enhanced RSA and AES Cryptographic Provider";
// Key length 256 bits in the upper 16 bits, plus CRYPT_EXPORTABLE.
constexpr DWORD kDeriveFlags = (256u << 16) | CRYPT_EXPORTABLE;

struct ContextReleaser {
  HCRYPTPROV handle = 0;
  ~ContextReleaser() {
    if (handle != 0) ::CryptReleaseContext(handle, 0);
  }
};

// An ephemeral context of a provider type (no key container, nothing persisted); 0 on failure.
HCRYPTPROV AcquireContext(const char* name, DWORD type) {
  HCRYPTPROV context = 0;
  return ::CryptAcquireContextA(&context, nullptr, name, type, CRYPT_VERIFYCONTEXT) ? context : 0;
}

// The providers of the digests, acquired once for the process and kept: the full RSA provider for
// SHA-1 and MD5, the AES one for SHA-256. Hash objects of one context may be used on many threads.
HCRYPTPROV DigestContext(DigestKind kind) {
  static const ContextReleaser full{AcquireContext(nullptr, PROV_RSA_FULL)};
  static const ContextReleaser aes{AcquireContext(kAesProviderName, PROV_RSA_AES)};
  return kind == DigestKind::kSha256 ? aes.handle : full.handle;
}

ALG_ID AlgorithmOf(DigestKind kind) {
  switch (kind) {
    case DigestKind::kSha1: return CALG_SHA1;
    case DigestKind::kMd5: return CALG_MD5;
    case DigestKind::kSha256: break;
  }
  return CALG_SHA_256;
}

class Hash {
 public:
  Hash(HCRYPTPROV context, ALG_ID algorithm) {
    if (context == 0 || !::CryptCreateHash(context, algorithm, 0, 0, &m_handle)) m_handle = 0;
  }
  ~Hash() {
    if (m_handle != 0) ::CryptDestroyHash(m_handle);
  }
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  HCRYPTHASH get() const { return m_handle; }
  // Hashes `size` bytes, in pieces of what a DWORD counts.
  bool Add(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const BYTE*>(data);
    do {
      const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 0x40000000));
      if (!::CryptHashData(m_handle, bytes, piece, 0)) return false;
      bytes += piece;
      size -= piece;
    } while (size != 0);
    return true;
  }

 private:
  HCRYPTHASH m_handle = 0;
};

std::uint32_t LastCode() {
  const DWORD code = ::GetLastError();
  return code != 0 ? code : kNteFail;
}

}  // namespace

bool ComputeDigest(DigestKind kind, const void* data, std::size_t size, unsigned char* out) {
  Hash hash(DigestContext(kind), AlgorithmOf(kind));
  DWORD length = static_cast<DWORD>(DigestSize(kind));
  static const BYTE kNothing = 0;
  return hash.get() != 0 && hash.Add(size != 0 ? data : &kNothing, size) &&
         ::CryptGetHashParam(hash.get(), HP_HASHVAL, out, &length, 0) && length == DigestSize(kind);
}

void SecureZero(void* data, std::size_t size) { ::SecureZeroMemory(data, size); }

struct CryptoProvider::Impl {
  HCRYPTPROV context = 0;
  ~Impl() {
    if (context != 0) ::CryptReleaseContext(context, 0);
  }
};

CryptoProvider::CryptoProvider(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
CryptoProvider::~CryptoProvider() = default;

std::unique_ptr<CryptoProvider> CryptoProvider::Acquire() {
  auto impl = std::make_unique<Impl>();
  impl->context = AcquireContext(kAesProviderName, PROV_RSA_AES);
  if (impl->context == 0) {
    SetLastError(LastCode());
    return nullptr;
  }
  return std::unique_ptr<CryptoProvider>(new CryptoProvider(std::move(impl)));
}

// The derived key, kept as it came from the derivation; the chain works on a copy of it, so that a
// restart is a fresh copy (the zero vector and an empty feedback register) and no parameter of a
// key is ever changed. Every call is a non-final one: whole blocks, no padding, the chain goes on.
struct AesChain::Impl {
  bool encrypt = true;
  HCRYPTKEY pristine = 0;
  HCRYPTKEY working = 0;
  ~Impl() {
    if (working != 0) ::CryptDestroyKey(working);
    if (pristine != 0) ::CryptDestroyKey(pristine);
  }
};

AesChain::AesChain(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
AesChain::~AesChain() = default;

std::unique_ptr<AesChain> AesChain::Derive(const CryptoProvider& provider, const void* passPhrase, std::size_t length,
                                           bool encrypt) {
  auto impl = std::make_unique<Impl>();
  impl->encrypt = encrypt;
  Hash hash(provider.impl().context, CALG_SHA_256);
  static const BYTE kNothing = 0;
  if (hash.get() == 0 || !hash.Add(length != 0 ? passPhrase : &kNothing, length) ||
      !::CryptDeriveKey(provider.impl().context, CALG_AES_256, hash.get(), kDeriveFlags, &impl->pristine)) {
    SetLastError(LastCode());
    return nullptr;
  }
  std::unique_ptr<AesChain> chain(new AesChain(std::move(impl)));
  if (!chain->Restart()) return nullptr;
  return chain;
}

bool AesChain::Restart() {
  Impl& c = *m_impl;
  if (c.working != 0) ::CryptDestroyKey(c.working);
  c.working = 0;
  if (::CryptDuplicateKey(c.pristine, nullptr, 0, &c.working)) return true;
  SetLastError(LastCode());
  return false;
}

bool AesChain::Update(const unsigned char* in, unsigned char* out, std::size_t size) {
  Impl& c = *m_impl;
  if (size == 0) return true;
  if (c.working == 0 || size % kBlockSize != 0 || size > 0x7FFFFFF0) {
    SetLastError(kNteBadLen);
    return false;
  }
  if (in != out) std::memmove(out, in, size);
  DWORD length = static_cast<DWORD>(size);
  const BOOL done = c.encrypt ? ::CryptEncrypt(c.working, 0, FALSE, 0, out, &length, length)
                              : ::CryptDecrypt(c.working, 0, FALSE, 0, out, &length);
  if (done && length == size) return true;
  SetLastError(LastCode());
  return false;
}

}  // namespace platform
