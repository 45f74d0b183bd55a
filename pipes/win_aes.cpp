#include "pipes/win_aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <vector>

#include "pipes/base64.h"
#include "platform/codepage.h"
#include "platform/error.h"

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

// The derived key, and a context for each direction that holds its expanded form: a message
// only sets the zero vector again.
struct WinAES::Key {
  std::array<unsigned char, kKeySize> bytes{};
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> encrypt{EVP_CIPHER_CTX_new()};
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> decrypt{EVP_CIPHER_CTX_new()};
};

namespace {
const unsigned char kZeroIv[kBlockSize] = {};
}  // namespace

void WinAES::ProviderDeleter::operator()(Provider* p) const { delete p; }

void WinAES::KeyDeleter::operator()(Key* k) const {
  OPENSSL_cleanse(k->bytes.data(), k->bytes.size());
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
  const EVP_CIPHER* cipher = m_provider->cipher.get();
  if (!key->encrypt || !key->decrypt ||
      EVP_EncryptInit_ex2(key->encrypt.get(), cipher, key->bytes.data(), kZeroIv, nullptr) != 1 ||
      EVP_DecryptInit_ex2(key->decrypt.get(), cipher, key->bytes.data(), kZeroIv, nullptr) != 1) {
    return Fail(platform::kNteFail);
  }
  m_key = std::move(key);
  return 0;
}

std::uint32_t WinAES::EncryptAES(const void* data, std::size_t length, std::string& text) {
  text.clear();
  if (!m_provider) return Fail(platform::kErrorInvalidParameter);
  if (!m_key) return Fail(platform::kNteBadKey);
  if (data == nullptr && length != 0) return Fail(platform::kErrorInvalidParameter);
  if (length > kMaxLength) return Fail(platform::kNteBadLen);

  EVP_CIPHER_CTX* ctx = m_key->encrypt.get();
  std::vector<unsigned char> cipherText(length + kBlockSize);
  int written = 0;
  int last = 0;
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, kZeroIv, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx, cipherText.data(), &written, static_cast<const unsigned char*>(data),
                        static_cast<int>(length)) != 1 ||
      EVP_EncryptFinal_ex(ctx, cipherText.data() + written, &last) != 1) {
    return Fail(platform::kNteFail);
  }
  text = base64::Encode(cipherText.data(), static_cast<std::size_t>(written + last));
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

  // Deciphered straight into the result: no other copy of the plain text is left behind.
  EVP_CIPHER_CTX* ctx = m_key->decrypt.get();
  plain.resize(cipherText.size() + kBlockSize);
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int written = 0;
  int last = 0;
  const bool ok = EVP_DecryptInit_ex2(ctx, nullptr, nullptr, kZeroIv, nullptr) == 1 &&
                  EVP_DecryptUpdate(ctx, out, &written, cipherText.data(), static_cast<int>(cipherText.size())) == 1;
  if (!ok || EVP_DecryptFinal_ex(ctx, out + written, &last) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    plain.clear();
    return Fail(ok ? platform::kNteBadData : platform::kNteFail);
  }
  plain.resize(static_cast<std::size_t>(written + last));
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
