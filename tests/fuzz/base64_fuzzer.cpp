// Differential fuzzing of the pipe cipher's base64, with the 32- and 16-character vector steps and
// without them. The input,
// read as text, must decode the same way as the reference character loop (same verdict, same
// bytes); read as bytes, it must encode exactly as OpenSSL's EVP_EncodeBlock and decode back to
// itself; and its encoding with one character put in (where and what chosen by the input) must
// again decode as the reference does, which reaches long texts whose whole-group steps stop in
// the middle. A difference aborts.
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "pipes/base64.h"
#include "tests/support/base64_reference.h"

namespace {

[[noreturn]] void Differ(const char* what, std::size_t size) {
  std::fprintf(stderr, "base64 difference: %s (%zu bytes)\n", what, size);
  std::abort();
}

// Decodes from a heap copy of exactly `size` bytes, so that a read past the end is seen.
void CompareDecode(const char* text, std::size_t size) {
  const std::unique_ptr<char[]> copy(new char[size ? size : 1]);
  std::copy(text, text + size, copy.get());
  std::vector<unsigned char> reference;
  const bool referenceOk = base64_reference::Decode(copy.get(), size, reference);
  for (const auto decode : {&base64::Decode, &base64::DecodeSsse3, &base64::DecodePortable}) {
    std::vector<unsigned char> fast = {0xee};
    const bool fastOk = decode(copy.get(), size, fast);
    if (fastOk != referenceOk) Differ("verdict", size);
    if (referenceOk && fast != reference) Differ("decoded bytes", size);
  }
  // Into a buffer of exactly the room it asks for: a write past it is seen.
  const std::unique_ptr<unsigned char[]> room(new unsigned char[base64::DecodeRoom(size)]);
  std::size_t decoded = 0;
  if (base64::DecodeInto(copy.get(), size, room.get(), decoded) != referenceOk) Differ("verdict into a buffer", size);
  if (referenceOk && std::vector<unsigned char>(room.get(), room.get() + decoded) != reference) {
    Differ("decoded bytes into a buffer", size);
  }
}

void CompareEncode(const std::uint8_t* data, std::size_t size) {
  const std::string text = base64::Encode(data, size);
  std::string expected(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), data, static_cast<int>(size));
  expected.resize(static_cast<std::size_t>(n));
  if (text != expected) Differ("encoded text", size);
  if (base64::EncodePortable(data, size) != expected) Differ("portable encoded text", size);
  if (base64::EncodeSsse3(data, size) != expected) Differ("16-character steps' encoded text", size);
  std::vector<unsigned char> back;
  if (base64::Decode(text.data(), text.size(), back) != (size != 0)) Differ("round trip verdict", size);
  if (size != 0 && back != std::vector<unsigned char>(data, data + size)) Differ("round trip bytes", size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CompareDecode(reinterpret_cast<const char*>(data), size);
  CompareEncode(data, size);
  if (size >= 3) {
    static const char kPut[] = {' ', '\t', '\r', '\n', '=', '*', 'A', '/', '\0', '\x80'};
    std::string text = base64::Encode(data + 3, size - 3);
    const std::size_t at = (std::size_t{data[0]} << 8 | data[1]) % (text.size() + 1);
    const char what = kPut[data[2] % sizeof kPut];
    if (data[2] & 0x80 && at < text.size()) {
      text[at] = what;
    } else {
      text.insert(at, 1, what);
    }
    CompareDecode(text.data(), text.size());
  }
  return 0;
}
