// The digests and the block cipher the service needs: SHA-1 and MD5 for the WebSocket handshakes,
// SHA-256 and AES-256-CBC for the pipe cipher and the version files. OpenSSL's EVP on POSIX,
// CryptoAPI on Windows (the enhanced RSA and AES provider for SHA-256 and AES, the full RSA
// provider for SHA-1 and MD5), with the same bytes on both.
//
// The digest functions may be called from any thread. A provider and the chains made with it
// belong to one owner and are used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

enum class DigestKind { kSha1, kMd5, kSha256 };

inline constexpr std::size_t DigestSize(DigestKind kind) {
  return kind == DigestKind::kSha1 ? 20 : kind == DigestKind::kMd5 ? 16 : 32;
}

// The digest of `size` bytes into `out` (DigestSize(kind) bytes). False when the system cannot
// make it.
bool ComputeDigest(DigestKind kind, const void* data, std::size_t size, unsigned char* out);

// Wipes `size` bytes in a way the compiler does not leave out (key material, plain text).
void SecureZero(void* data, std::size_t size);

// The cipher's provider: an AES-256-CBC implementation made ready (on Windows an ephemeral
// PROV_RSA_AES context, "Microsoft Enhanced RSA and AES Cryptographic Provider", no key container).
class CryptoProvider {
 public:
  // nullptr, with the last error set, when there is none.
  static std::unique_ptr<CryptoProvider> Acquire();
  ~CryptoProvider();
  CryptoProvider(const CryptoProvider&) = delete;
  CryptoProvider& operator=(const CryptoProvider&) = delete;

  struct Impl;
  Impl& impl() const { return *m_impl; }

 private:
  explicit CryptoProvider(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// AES-256-CBC in one direction, without padding, under the key SHA-256(pass phrase) (on Windows
// CryptDeriveKey of a SHA-256 hash: CALG_AES_256, 256-bit key, exportable; the key is the first
// 32 bytes of the hash). The chain starts from the zero vector and runs on from one Update to the
// next, as the final-less CryptEncrypt/CryptDecrypt calls do; Restart starts it afresh. The owner
// adds and checks the padding.
class AesChain {
 public:
  static constexpr std::size_t kBlockSize = 16;

  // nullptr, with the last error set, when the key cannot be made.
  static std::unique_ptr<AesChain> Derive(const CryptoProvider& provider, const void* passPhrase, std::size_t length,
                                          bool encrypt);
  ~AesChain();
  AesChain(const AesChain&) = delete;
  AesChain& operator=(const AesChain&) = delete;

  // Enciphers or deciphers `size` bytes (whole blocks) from `in` into `out`, which may be `in`.
  bool Update(const unsigned char* in, unsigned char* out, std::size_t size);
  // Back to the zero vector. False when the chain cannot be made again (then unusable).
  bool Restart();

  struct Impl;

 private:
  explicit AesChain(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace platform
