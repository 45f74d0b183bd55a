// OpenSSL as cross-built for Windows: the digest and the cipher of the pipe cipher and the version
// files (SHA-256, AES-256-CBC) against published known answers, and the random source, which on
// Windows is the system's own.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string ToHex(const unsigned char* data, std::size_t size) {
  std::string hex;
  char two[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", data[i]);
    hex += two;
  }
  return hex;
}

std::string Sha256Hex(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
  return ToHex(digest.data(), size);
}

// AES-256-CBC through EVP, with or without PKCS#7 padding.
Bytes Cipher(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in, bool padding) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_NE(ctx, nullptr);
  Bytes out(in.size() + 32);
  int n = 0;
  int total = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0), 1);
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  total = n;
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + total, &n), 1);
  total += n;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(total));
  return out;
}

TEST(CryptoKnownAnswers, Sha256OfTheStandardMessages) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The four blocks of the CBC-AES256 example of NIST SP 800-38A (F.2.5 and F.2.6).
const char kKey[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char kIv[] = "000102030405060708090a0b0c0d0e0f";
const char kPlain[] =
    "6bc1bee22e409f96e93d7e117393172a" "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef" "f69f2445df4f9b17ad2b417be66c3710";
const char kCipher[] =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd6" "9cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461" "b2eb05e2c39be9fcda6c19078c6a9d1b";

TEST(CryptoKnownAnswers, Aes256CbcEncryptsTheStandardVector) {
  const Bytes out = Cipher(true, FromHex(kKey), FromHex(kIv), FromHex(kPlain), false);
  EXPECT_EQ(ToHex(out.data(), out.size()), kCipher);
}

TEST(CryptoKnownAnswers, Aes256CbcDecryptsTheStandardVector) {
  const Bytes out = Cipher(false, FromHex(kKey), FromHex(kIv), FromHex(kCipher), false);
  EXPECT_EQ(ToHex(out.data(), out.size()), kPlain);
}

// With padding a whole-block message gains a block of sixteen 0x10 bytes: the first four blocks
// are the standard answer, and the round trip gives the message back.
TEST(CryptoKnownAnswers, Aes256CbcPaddingAddsAWholeBlock) {
  const Bytes key = FromHex(kKey);
  const Bytes iv = FromHex(kIv);
  const Bytes padded = Cipher(true, key, iv, FromHex(kPlain), true);
  ASSERT_EQ(padded.size(), 80u);
  EXPECT_EQ(ToHex(padded.data(), 64), kCipher);
  const Bytes back = Cipher(false, key, iv, padded, true);
  EXPECT_EQ(ToHex(back.data(), back.size()), kPlain);
}

// The pipe cipher's key: SHA-256 of the pass phrase, used as the AES-256 key with a zero vector.
TEST(CryptoKnownAnswers, KeyFromPassPhraseRoundTrips) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> key{};
  const std::string phrase = "pass phrase";
  SHA256(reinterpret_cast<const unsigned char*>(phrase.data()), phrase.size(), key.data());
  const Bytes zero(16, 0);
  const std::string message = "{\"systemcode\":\"01\",\"text\":\"\xed\x95\x9c\"}";
  const Bytes in(message.begin(), message.end());
  const Bytes sealed = Cipher(true, Bytes(key.begin(), key.end()), zero, in, true);
  EXPECT_EQ(sealed.size() % 16, 0u);
  EXPECT_GT(sealed.size(), in.size());
  EXPECT_EQ(Cipher(false, Bytes(key.begin(), key.end()), zero, sealed, true), in);
}

TEST(CryptoKnownAnswers, RandomBytesComeFromTheSystem) {
  std::array<unsigned char, 32> a{};
  std::array<unsigned char, 32> b{};
  ASSERT_EQ(RAND_bytes(a.data(), static_cast<int>(a.size())), 1);
  ASSERT_EQ(RAND_bytes(b.data(), static_cast<int>(b.size())), 1);
  EXPECT_NE(a, b);
}

TEST(CryptoKnownAnswers, TheLibraryIsOpenSsl3) {
  EXPECT_EQ(OPENSSL_version_major(), 3u);
}

}  // namespace
