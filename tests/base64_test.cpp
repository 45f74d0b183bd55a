// The pipe cipher's base64, with the 32- and 16-character vector steps and without them: the encoder against the system
// encoder (OpenSSL's EVP_EncodeBlock), the decoder against the character loop it falls back to
// (support/base64_reference.h), on the edge cases of groups, padding, blanks and stray bytes at
// every position, and at random.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pipes/base64.h"
#include "support/base64_reference.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Keeps the low eight bits of each draw. The tests seed their generators with fixed numbers, so a
// failing input comes up again on the next run.
Bytes RandomBytes(std::mt19937& rng, std::size_t size) {
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<unsigned char>(rng());
  return bytes;
}

std::string SystemEncode(const Bytes& bytes) {
  // Four characters for each started group of three bytes, plus one for the terminating zero that
  // EVP_EncodeBlock writes. For 4 bytes that is 4 * 2 + 1 = 9; the call returns 8 and the resize
  // drops the zero.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

std::string Encode(const Bytes& bytes) { return base64::Encode(bytes.data(), bytes.size()); }

// The text with its control and high bytes escaped, for a failure message.
std::string Shown(const std::string& text) {
  std::string shown;
  // The unsigned type matters: as a signed char, byte 0xFF would be negative and would print as
  // more than two hex digits.
  for (const unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      shown += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += escaped;
    }
  }
  return shown;
}

// One decoding path under the signature they share, so a single loop can run them all. The name
// appears in failure messages.
struct Decoder {
  const char* name;
  bool (*decode)(const char*, std::size_t, Bytes&);
};

// Every path (Decode takes the widest vector steps the processor has), and DecodeInto into a
// buffer of exactly the room it asks for, so that a write past it is seen by the sanitizers.
bool DecodeIntoExactRoom(const char* text, std::size_t length, Bytes& out) {
  auto room = std::make_unique<unsigned char[]>(base64::DecodeRoom(length));
  std::size_t size = 0;
  if (!base64::DecodeInto(text, length, room.get(), size)) return false;
  // The room asked for depends on the text's length alone, while blanks and padding yield no
  // bytes, so only the `size` bytes reported as written are taken over.
  out.assign(room.get(), room.get() + size);
  return true;
}
// The narrower paths are listed by name because Decode picks the widest steps the processor has,
// and on such a machine the others would otherwise go untested.
const Decoder kDecoders[] = {{"widest", &base64::Decode},
                             {"16-character steps", &base64::DecodeSsse3},
                             {"portable", &base64::DecodePortable},
                             {"into a buffer", &DecodeIntoExactRoom}};

struct Encoder {
  const char* name;
  std::string (*encode)(const unsigned char*, std::size_t);
};

// The encoded length is exact and has no room for a terminating zero, so the whole buffer becomes
// the string.
std::string EncodeIntoExactRoom(const unsigned char* data, std::size_t length) {
  auto room = std::make_unique<char[]>(base64::EncodedLength(length));
  base64::EncodeInto(data, length, room.get());
  return std::string(room.get(), base64::EncodedLength(length));
}
const Encoder kEncoders[] = {{"widest", &base64::Encode},
                             {"16-character steps", &base64::EncodeSsse3},
                             {"portable", &base64::EncodePortable},
                             {"into a buffer", &EncodeIntoExactRoom}};

// Decodes `text` with the reference and with every path: the same verdict, and on success the
// same bytes.
void ExpectSameAsReference(const std::string& text) {
  Bytes reference;
  const bool referenceOk = base64_reference::Decode(text.data(), text.size(), reference);
  for (const Decoder& decoder : kDecoders) {
    // Starts with a stray byte, so a decoder that appends to its output instead of replacing it
    // gives a different result. After a refusal the contents are not compared.
    Bytes fast = {0xee};
    const bool fastOk = decoder.decode(text.data(), text.size(), fast);
    // A failed ASSERT leaves only this helper; the calling test goes on with its next text.
    ASSERT_EQ(fastOk, referenceOk) << '"' << Shown(text) << "\" (" << decoder.name << ')';
    if (referenceOk) {
      ASSERT_EQ(fast, reference) << '"' << Shown(text) << "\" (" << decoder.name << ')';
    }
  }
}

TEST(Base64, KnownTextsBothWays) {
  // The cases cover all three remainders of length modulo 3 and both ends of the alphabet. Traced
  // for "f": 0x66 is 011001 10, giving 25 (Z) and, filled up with zeros, 100000 = 32 (g), then two
  // padding signs.
  const std::pair<std::string, std::string> cases[] = {
      {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},  {"foobar", "Zm9vYmFy"},
      {"\xff\xff\xfe", "///+"}, {std::string(3, '\0'), "AAAA"}, {"\xfb\xef\xbe\xfb\xef\xbe\xfb\xef", "++++++++++8="},
  };
  for (const auto& [plain, text] : cases) {
    const Bytes bytes(plain.begin(), plain.end());
    EXPECT_EQ(Encode(bytes), text);
    Bytes decoded;
    ASSERT_TRUE(base64::Decode(text.data(), text.size(), decoded)) << text;
    EXPECT_EQ(decoded, bytes) << text;
  }
  EXPECT_EQ(Encode({}), "");
}

TEST(Base64, EncodesLikeTheSystemEncoder) {
  std::mt19937 rng(7);
  std::vector<std::size_t> sizes;
  // Every length up to 64 passes through each remainder of the 3-byte groups and through the
  // points where the 16- and 32-character steps begin and end.
  for (std::size_t n = 0; n <= 64; ++n) sizes.push_back(n);
  for (const std::size_t n : {255, 256, 1000, 4097, 65536}) sizes.push_back(n);
  for (const std::size_t n : sizes) {
    SCOPED_TRACE(n);
    Bytes ascending(n);
    // The cast wraps after 255, so inputs of 256 bytes or more contain every byte value.
    for (std::size_t i = 0; i < n; ++i) ascending[i] = static_cast<unsigned char>(i);
    for (const Bytes& bytes : {RandomBytes(rng, n), Bytes(n, 0x00), Bytes(n, 0xff), ascending}) {
      for (const Encoder& encoder : kEncoders) {
        ASSERT_EQ(encoder.encode(bytes.data(), bytes.size()), SystemEncode(bytes)) << encoder.name;
      }
    }
  }
}

TEST(Base64, DecodesTextsOfEveryLengthAndPaddingForm) {
  std::mt19937 rng(11);
  for (std::size_t n = 0; n <= 64; ++n) {
    const std::string text = SystemEncode(RandomBytes(rng, n));
    std::string bare = text;
    while (!bare.empty() && bare.back() == '=') bare.pop_back();
    // Padding missing, surplus, or in front, one to four extra characters, and two texts joined.
    // For "Zg==" these include "Zg", "Zg===" and "=Zg==". Which of them are valid is left to the
    // reference.
    for (const std::string& t : {text, bare, text + "=", text + "==", bare + "=", "=" + text, text + "A",
                                  text + "AA", text + "AAA", text + "AAAA", text + text}) {
      ExpectSameAsReference(t);
    }
  }
  const char* fixed[] = {"",     "=",     "==",     "===",     "====",     "A",        "AA",      "AAA",
                         "A=",   "A==",   "A===",   "AA=",     "AA==",     "AA===",    "AAA=",    "AAA==",
                         "AA=A", "AA==A", "AAA=A",  "AA= =",   "AA=\r\n=", "AA==\r\n", " AA== ",  "AA==AA==",
                         "QQ==", "QUI=",  "QUJD",   "QUJDRA=", "QUJDRA==", "====QUJD", "QU=JD",   "\r\n\t ",
                         "QR==", "QUJ=",  "Zg==\n", "Zm8=\t",  "Z m 8 =",  "Zm9v\0",   "Zm9v-_",  "AAAA\xff"};
  for (const char* t : fixed) ExpectSameAsReference(t);
  // Built with an explicit length of 9, because a plain character pointer would end at the zero in
  // the middle.
  ExpectSameAsReference(std::string("Zm9v\0Zm9v", 9));
}

// Every position of texts long enough for the whole-group steps and their resumption.
TEST(Base64, DecodesLikeTheCharacterLoopWhateverStandsAnywhere) {
  std::mt19937 rng(13);
  const std::string inserted[] = {" ", "\t", "\r", "\n", "\r\n", "=", "==", "*", "-", "_", ".", "A",
                                  std::string(1, '\0'), "\x80", "\xff", "\x7f"};
  // The remainders differ: 100 bytes end in two padding signs, 101 in one and 102 in none.
  for (const std::size_t n : {40, 100, 101, 102, 150}) {
    const std::string text = SystemEncode(RandomBytes(rng, n));
    // Runs one past the last character so that insertion is also tried at the very end;
    // replacement needs an existing character and is skipped there.
    for (std::size_t at = 0; at <= text.size(); ++at) {
      for (const std::string& what : inserted) {
        std::string t = text;
        t.insert(at, what);
        ExpectSameAsReference(t);
        // An inserted character shifts all later groups, while a one-character replacement keeps
        // them aligned, so the two reach different cases in the group steps.
        if (at < text.size()) {
          std::string replaced = text;
          replaced.replace(at, 1, what);
          ExpectSameAsReference(replaced);
        }
      }
    }
  }
}

TEST(Base64, DecodesTextBrokenIntoLines) {
  std::mt19937 rng(17);
  const Bytes bytes = RandomBytes(rng, 1000);
  const std::string text = SystemEncode(bytes);
  // Widths 5 and 63 are not multiples of four, so their breaks fall inside groups; the other
  // widths break between groups.
  for (const std::size_t width : {4, 5, 16, 63, 64, 76}) {
    for (const char* breakWith : {"\r\n", "\n", " ", " \t "}) {
      std::string broken;
      for (std::size_t i = 0; i < text.size(); i += width) broken += text.substr(i, width) + breakWith;
      Bytes decoded;
      ASSERT_TRUE(base64::Decode(broken.data(), broken.size(), decoded)) << width;
      EXPECT_EQ(decoded, bytes) << width;
      ExpectSameAsReference(broken);
    }
  }
}

TEST(Base64, RandomRoundTripsAndChanges) {
  std::mt19937 rng(19);
  const std::string changes = "AZaz09+/= \t\r\n*\x80";
  for (int round = 0; round < 3000; ++round) {
    // About one round in eight draws up to 4999 bytes and the rest at most 99, which keeps 3000
    // rounds quick and still reaches long runs of vector steps.
    const std::size_t size = rng() % 8 == 0 ? rng() % 5000 : rng() % 100;
    const Bytes bytes = RandomBytes(rng, size);
    std::string text = Encode(bytes);
    ASSERT_EQ(text, SystemEncode(bytes));
    for (const Encoder& encoder : kEncoders) ASSERT_EQ(encoder.encode(bytes.data(), bytes.size()), text) << encoder.name;
    for (const Decoder& decoder : kDecoders) {
      Bytes decoded;
      // The empty text is the exception to the round trip: it is what no bytes encode to, yet each
      // decoder must refuse it.
      ASSERT_EQ(decoder.decode(text.data(), text.size(), decoded), !bytes.empty()) << decoder.name;
      if (!bytes.empty()) {
        ASSERT_EQ(decoded, bytes);
      }
    }
    // The changes below take a remainder by the text's length, which must not be zero.
    if (text.empty()) continue;
    // Overwrites one to three characters, possibly the same one twice or with the character
    // already there. The text may therefore still be valid, and only the reference can tell the
    // right verdict.
    for (std::uint32_t k = rng() % 3 + 1; k > 0; --k) text[rng() % text.size()] = changes[rng() % changes.size()];
    ExpectSameAsReference(text);
  }
}

}  // namespace
