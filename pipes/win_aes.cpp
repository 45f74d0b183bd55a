#include "pipes/win_aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <vector>

#include "pipes/base64.h"
#include "platform/text/codepage.h"
#include "platform/base/error.h"

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kBlockSize = 16;
// EVP counts in int; messages of this size never cross a pipe, but must not overflow.
constexpr std::size_t kMaxLength = INT_MAX / 2;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct CipherDeleter {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

std::uint32_t Fail(std::uint32_t code) {
  platform::SetLastError(code);
  return code;
}

}  // namespace

struct WinAES::Provider {
  std::unique_ptr<EVP_CIPHER, CipherDeleter> cipher;
};

// The derived key, and a context for each direction that holds its expanded form. Every message
// is enciphered on its own with a zero vector; setting the vector again in a context costs more
// than the cipher itself for a short message, so the contexts run on without padding, chaining
// from one message into the next, and each message's first block is corrected by the vector the
// context holds (the last cipher block of the message before; zero at first). The padding is
// added and checked here.
struct WinAES::Key {
  using Block = std::array<unsigned char, kBlockSize>;
  std::array<unsigned char, kKeySize> bytes{};
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> encrypt{EVP_CIPHER_CTX_new()};
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> decrypt{EVP_CIPHER_CTX_new()};
  Block encryptChain{};
  Block decryptChain{};
};

namespace {
const unsigned char kZeroIv[kBlockSize] = {};
}  // namespace

void WinAES::ProviderDeleter::operator()(Provider* p) const { delete p; }

void WinAES::KeyDeleter::operator()(Key* k) const {
  OPENSSL_cleanse(k->bytes.data(), k->bytes.size());
  OPENSSL_cleanse(k->encryptChain.data(), k->encryptChain.size());
  OPENSSL_cleanse(k->decryptChain.data(), k->decryptChain.size());
  delete k;
}

WinAES::WinAES() = default;
WinAES::~WinAES() { ReleaseAES(); }

std::uint32_t WinAES::InitAES() {
  auto provider = std::unique_ptr<Provider, ProviderDeleter>(new Provider);
  provider->cipher.reset(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr));
  if (!provider->cipher) return Fail(platform::kNteFail);
  m_key.reset();
  m_provider = std::move(provider);
  return 0;
}

std::uint32_t WinAES::GenSymKeyAES(const void* passPhrase, std::size_t length) {
  if (!m_provider) return Fail(platform::kErrorInvalidParameter);
  if (passPhrase == nullptr && length != 0) return Fail(platform::kErrorInvalidParameter);
  auto key = std::unique_ptr<Key, KeyDeleter>(new Key);
  static const unsigned char kNothing = 0;
  unsigned int size = 0;
  if (EVP_Digest(length ? passPhrase : &kNothing, length, key->bytes.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != kKeySize) {
    return Fail(platform::kNteFail);
  }
  if (!key->encrypt || !key->decrypt || !StartChain(*key, true) || !StartChain(*key, false)) {
    return Fail(platform::kNteFail);
  }
  m_key = std::move(key);
  return 0;
}

// Sets a direction's context to the key and the zero vector, without padding.
bool WinAES::StartChain(Key& key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = encrypt ? key.encrypt.get() : key.decrypt.get();
  const EVP_CIPHER* cipher = m_provider->cipher.get();
  const int started = encrypt ? EVP_EncryptInit_ex2(ctx, cipher, key.bytes.data(), kZeroIv, nullptr)
                              : EVP_DecryptInit_ex2(ctx, cipher, key.bytes.data(), kZeroIv, nullptr);
  (encrypt ? key.encryptChain : key.decryptChain).fill(0);
  return started == 1 && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
}

std::uint32_t WinAES::EncryptAES(const void* data, std::size_t length, std::string& text) {
  text.clear();
  if (!m_provider) return Fail(platform::kErrorInvalidParameter);
  if (!m_key) return Fail(platform::kNteBadKey);
  if (data == nullptr && length != 0) return Fail(platform::kErrorInvalidParameter);
  if (length > kMaxLength) return Fail(platform::kNteBadLen);

  // PKCS#7: one to sixteen bytes of padding, each holding their count.
  const auto* plain = static_cast<const unsigned char*>(data);
  const std::size_t padded = (length / kBlockSize + 1) * kBlockSize;
  const std::size_t lastBlock = padded - kBlockSize;
  Key::Block first{};
  Key::Block last{};
  std::fill(last.begin(), last.end(), static_cast<unsigned char>(padded - length));
  std::copy_n(plain + lastBlock, length - lastBlock, last.begin());
  // The first block, with the vector the context holds taken out again.
  first = lastBlock == 0 ? last : Key::Block{};
  if (lastBlock != 0) std::copy_n(plain, kBlockSize, first.begin());
  for (std::size_t i = 0; i < kBlockSize; ++i) first[i] ^= m_key->encryptChain[i];

  EVP_CIPHER_CTX* ctx = m_key->encrypt.get();
  std::vector<unsigned char> cipherText(padded);
  const auto update = [&](std::size_t at, const unsigned char* in, std::size_t size) {
    int written = 0;
    return size == 0 || (EVP_EncryptUpdate(ctx, cipherText.data() + at, &written, in, static_cast<int>(size)) == 1 &&
                         static_cast<std::size_t>(written) == size);
  };
  const bool ok = update(0, first.data(), kBlockSize) &&
                  (lastBlock == 0 || (update(kBlockSize, plain + kBlockSize, lastBlock - kBlockSize) &&
                                      update(lastBlock, last.data(), kBlockSize)));
  OPENSSL_cleanse(first.data(), first.size());
  OPENSSL_cleanse(last.data(), last.size());
  if (!ok) {
    StartChain(*m_key, true);
    return Fail(platform::kNteFail);
  }
  std::copy_n(cipherText.data() + lastBlock, kBlockSize, m_key->encryptChain.begin());
  text = base64::Encode(cipherText.data(), cipherText.size());
  if (text.empty()) return Fail(1);
  return 0;
}

std::uint32_t WinAES::DecryptAES(const char* text, std::size_t length, std::string& plain) {
  plain.clear();
  if (!m_provider) return Fail(platform::kErrorInvalidParameter);
  if (!m_key) return Fail(platform::kNteBadKey);
  if (length > kMaxLength) return Fail(platform::kNteBadLen);

  std::vector<unsigned char> cipherText;
  if (text == nullptr || !base64::Decode(text, length, cipherText)) return Fail(1);
  if (cipherText.size() % kBlockSize != 0) return Fail(platform::kNteBadData);

  if (cipherText.empty()) return Fail(platform::kNteBadData);

  // Deciphered straight into the result: no other copy of the plain text is left behind.
  EVP_CIPHER_CTX* ctx = m_key->decrypt.get();
  const std::size_t size = cipherText.size();
  plain.resize(size);
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int written = 0;
  if (EVP_DecryptUpdate(ctx, out, &written, cipherText.data(), static_cast<int>(size)) != 1 ||
      static_cast<std::size_t>(written) != size) {
    OPENSSL_cleanse(plain.data(), plain.size());
    plain.clear();
    StartChain(*m_key, false);
    return Fail(platform::kNteFail);
  }
  // The first block as the zero vector gives it; the context goes on from this message's last.
  for (std::size_t i = 0; i < kBlockSize; ++i) out[i] ^= m_key->decryptChain[i];
  std::copy_n(cipherText.data() + size - kBlockSize, kBlockSize, m_key->decryptChain.begin());
  const std::size_t padding = out[size - 1];
  bool padded = padding >= 1 && padding <= kBlockSize;
  for (std::size_t i = 1; padded && i <= padding; ++i) padded = out[size - i] == padding;
  if (!padded) {
    OPENSSL_cleanse(plain.data(), plain.size());
    plain.clear();
    return Fail(platform::kNteBadData);
  }
  plain.resize(size - padding);
  return 0;
}

std::uint32_t WinAES::ReleaseAES() {
  m_key.reset();
  m_provider.reset();
  return 0;
}

const std::string& WinAES::InitAESFailedMessage() {
  return ANSI_TEXT(u8"WinAES.InitAES() : 초기화에 실패하였습니다.");
}

const std::string& WinAES::GenSymKeyAESFailedMessage() {
  return ANSI_TEXT(u8"WinAES.GenSymKeyAES() : 암호화 키 생성에 실패하였습니다.");
}

const std::string& WinAES::EncryptAESFailedMessage() {
  return ANSI_TEXT(u8"WinAES.EncryptAES() : 대칭키 암호화에 실패하였습니다.");
}

const std::string& WinAES::DecryptAESFailedMessage() {
  return ANSI_TEXT(u8"WinAES.DecryptAES() : 대칭키 복호화에 실패하였습니다.");
}
