// The platform's digests and AES chain, on both systems (OpenSSL here, CryptoAPI in
// quillon_win_pipe_tests.exe under Wine): published digests, and a chain that gives the same
// bytes however its blocks are split between calls and starts from the zero vector again after
// Restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/crypto.h"

namespace {

using platform::AesChain;
using platform::DigestKind;

// Turns a digest into lower-case hex, two digits a byte. The buffer has room for SHA-256, the
// longest digest asked for here; only the first DigestSize(kind) bytes are printed, so a shorter
// digest brings no trailing zeros along.
std::string HexDigest(DigestKind kind, const std::string& text) {
  unsigned char out[32] = {};
  EXPECT_TRUE(platform::ComputeDigest(kind, text.data(), text.size(), out));
  std::string hex;
  // Two digits and the terminating zero that snprintf writes.
  char two[3];
  for (std::size_t i = 0; i < platform::DigestSize(kind); ++i) {
    std::snprintf(two, sizeof two, "%02x", out[i]);
    hex += two;
  }
  return hex;
}

TEST(PlatformCrypto, DigestsOfTheStandardMessages) {
  const struct {
    DigestKind kind;
    std::string text;
    const char* digest;
  } cases[] = {
      {DigestKind::kSha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {DigestKind::kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestKind::kSha1, std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {DigestKind::kMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {DigestKind::kMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {DigestKind::kMd5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {DigestKind::kSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {DigestKind::kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestKind::kSha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    // The expected digest names the case, since a text may be empty or a million characters long.
    SCOPED_TRACE(c.digest);
    EXPECT_EQ(HexDigest(c.kind, c.text), c.digest);
  }
}

// Test text of whole blocks. With AES's 16-byte blocks the first begins with byte 3 and the second
// with 16 * 7 + 3 = 115. The pattern repeats after 256 bytes, so a longer text also holds equal
// blocks.
std::vector<unsigned char> Blocks(std::size_t count) {
  std::vector<unsigned char> bytes(count * AesChain::kBlockSize);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
  return bytes;
}

// Each call derives a new chain from the same pass phrase, so an encrypting and a decrypting chain
// made apart still fit together, and neither carries anything over from earlier calls.
std::unique_ptr<AesChain> Chain(const platform::CryptoProvider& provider, bool encrypt) {
  const std::string pass = "pass phrase";
  auto chain = AesChain::Derive(provider, pass.data(), pass.size(), encrypt);
  EXPECT_NE(chain, nullptr);
  return chain;
}

TEST(PlatformCrypto, ChainGivesTheSameBytesForEveryPieceSize) {
  auto provider = platform::CryptoProvider::Acquire();
  ASSERT_NE(provider, nullptr);
  const std::vector<unsigned char> plain = Blocks(24);
  std::vector<unsigned char> whole(plain.size());
  // All 24 blocks in one call: the reference for every split below.
  ASSERT_TRUE(Chain(*provider, true)->Update(plain.data(), whole.data(), plain.size()));
  EXPECT_NE(whole, plain);

  // A size of 5 blocks, for example, takes four calls of 5 and a last one of 4; 24 is the single
  // call again.
  for (std::size_t blocks = 1; blocks <= 24; ++blocks) {
    SCOPED_TRACE(blocks);
    // Both chains carry state from call to call, so every piece size needs a new pair.
    auto encrypt = Chain(*provider, true);
    auto decrypt = Chain(*provider, false);
    std::vector<unsigned char> cipher(plain.size());
    std::vector<unsigned char> back(plain.size());
    for (std::size_t at = 0; at < plain.size(); at += blocks * AesChain::kBlockSize) {
      const std::size_t size = std::min(blocks * AesChain::kBlockSize, plain.size() - at);
      ASSERT_TRUE(encrypt->Update(plain.data() + at, cipher.data() + at, size));
      // In place, as the cipher's callers also do.
      std::copy_n(cipher.data() + at, size, back.data() + at);
      ASSERT_TRUE(decrypt->Update(back.data() + at, back.data() + at, size));
    }
    EXPECT_EQ(cipher, whole);
    EXPECT_EQ(back, plain);
  }
}

TEST(PlatformCrypto, RestartGoesBackToTheZeroVector) {
  auto provider = platform::CryptoProvider::Acquire();
  ASSERT_NE(provider, nullptr);
  auto chain = Chain(*provider, true);
  const std::vector<unsigned char> plain = Blocks(2);
  std::vector<unsigned char> first(plain.size()), second(plain.size()), again(plain.size());
  ASSERT_TRUE(chain->Update(plain.data(), first.data(), plain.size()));
  // The same plain text with no Restart between: the chain's state alone makes the bytes differ.
  ASSERT_TRUE(chain->Update(plain.data(), second.data(), plain.size()));
  EXPECT_NE(first, second);  // the chain ran on
  // Restart resets the position but keeps the key, or the third result could not equal the first.
  ASSERT_TRUE(chain->Restart());
  ASSERT_TRUE(chain->Update(plain.data(), again.data(), plain.size()));
  EXPECT_EQ(again, first);
}

}  // namespace
