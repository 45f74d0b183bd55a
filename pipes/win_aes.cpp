#include "pipes/win_aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <vector>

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

// Standard base64 without line breaks, with "=" padding.
std::string EncodeBase64(const unsigned char* data, std::size_t length) {
  std::string text(4 * ((length + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data, static_cast<int>(length));
  text.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return text;
}

// The value of each base64 character, -1 for any other byte: one lookup per byte of text that can
// be megabytes long.
constexpr std::array<signed char, 256> MakeBase64Values() {
  std::array<signed char, 256> values{};
  for (auto& v : values) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return values;
}
constexpr std::array<signed char, 256> kBase64Values = MakeBase64Values();

int Base64Value(char c) { return kBase64Values[static_cast<unsigned char>(c)]; }

bool IsBase64Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Strict standard base64: groups of four characters, "=" only as the padding of the last group.
// Line breaks and blanks between characters are skipped, as the system decoder does.
bool DecodeBase64(const char* text, std::size_t length, std::vector<unsigned char>& out) {
  out.assign(length / 4 * 3 + 3, 0);  // written in place, cut to size below
  std::size_t size = 0;
  std::size_t i = 0;
  // Groups of four plain characters, the bulk of any text, in one step each; the first group
  // with anything else (padding, a blank, a stray byte) goes to the character loop below.
  for (; i + 4 <= length; i += 4) {
    const int a = Base64Value(text[i]);
    const int b = Base64Value(text[i + 1]);
    const int c = Base64Value(text[i + 2]);
    const int d = Base64Value(text[i + 3]);
    if ((a | b | c | d) < 0) break;
    const unsigned group = (static_cast<unsigned>(a) << 18) | (static_cast<unsigned>(b) << 12) |
                           (static_cast<unsigned>(c) << 6) | static_cast<unsigned>(d);
    out[size] = static_cast<unsigned char>(group >> 16);
    out[size + 1] = static_cast<unsigned char>(group >> 8);
    out[size + 2] = static_cast<unsigned char>(group);
    size += 3;
  }
  unsigned group = 0;
  int count = 0;
  int padding = 0;
  for (; i < length; ++i) {
    const char c = text[i];
    const int v = Base64Value(c);
    if (v >= 0 && padding == 0) {
      group = (group << 6) | static_cast<unsigned>(v);
      if (++count == 4) {
        out[size] = static_cast<unsigned char>(group >> 16);
        out[size + 1] = static_cast<unsigned char>(group >> 8);
        out[size + 2] = static_cast<unsigned char>(group);
        size += 3;
        group = 0;
        count = 0;
      }
      continue;
    }
    if (IsBase64Space(c)) continue;
    if (c == '=') {
      if (count < 2 || ++padding + count > 4) return false;
      continue;
    }
    return false;  // not base64, or a character after the padding
  }
  out.resize(size);
  if (count == 0) return padding == 0 && !out.empty();
  if (count + padding != 4) return false;
  group <<= 6 * (4 - count);
  out.push_back(static_cast<unsigned char>(group >> 16));
  if (count == 3) out.push_back(static_cast<unsigned char>(group >> 8));
  return true;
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
  text = EncodeBase64(cipherText.data(), static_cast<std::size_t>(written + last));
  if (text.empty()) return Fail(1);
  return 0;
}

std::uint32_t WinAES::DecryptAES(const char* text, std::size_t length, std::string& plain) {
  plain.clear();
  if (!m_provider) return Fail(platform::kErrorInvalidParameter);
  if (!m_key) return Fail(platform::kNteBadKey);
  if (length > kMaxLength) return Fail(platform::kNteBadLen);

  std::vector<unsigned char> cipherText;
  if (text == nullptr || !DecodeBase64(text, length, cipherText)) return Fail(1);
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
