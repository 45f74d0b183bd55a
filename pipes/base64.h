// Base64 of the pipe cipher's text (WinAES): the standard alphabet with "=" padding, one line.
//
// Encode writes no line breaks. Decode is strict: groups of four characters, "=" only as the
// padding of the last group; CR, LF, space and tab are skipped wherever they stand; any other
// byte, and a text that decodes to nothing, is refused. Both are pure functions of their input,
// safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace base64 {

std::string Encode(const unsigned char* data, std::size_t length);

// The length of Encode's text for `length` bytes.
constexpr std::size_t EncodedLength(std::size_t length) { return 4 * ((length + 2) / 3); }

// Encode into `out`, which has room for EncodedLength(length) characters (no terminator).
void EncodeInto(const unsigned char* data, std::size_t length, char* out);

// What DecodeInto may write for a text of `length` characters: the bytes, and scratch past them.
constexpr std::size_t DecodeRoom(std::size_t length) { return length / 4 * 3 + 16; }

// Decode into `out`, which has room for DecodeRoom(length) bytes; `size` is set to the count of
// decoded bytes. False (and `out` and `size` unspecified) for a refused text.
bool DecodeInto(const char* text, std::size_t length, unsigned char* out, std::size_t& size);

// Encode without the vector steps that Encode takes where the processor has them: the path of
// every other processor, for tests and benchmarks.
std::string EncodePortable(const unsigned char* data, std::size_t length);

// Encode with the 16-character vector steps only (where the processor has them; else as
// EncodePortable): the path of processors without the 32-character steps, for tests and benchmarks.
std::string EncodeSsse3(const unsigned char* data, std::size_t length);

// Replaces `out` with the decoded bytes. False (and `out` unspecified) for a refused text.
bool Decode(const char* text, std::size_t length, std::vector<unsigned char>& out);

// Decode without the vector steps that Decode takes where the processor has them: the path of
// every other processor, for tests and benchmarks.
bool DecodePortable(const char* text, std::size_t length, std::vector<unsigned char>& out);

// Decode with the 16-character vector steps only (see EncodeSsse3).
bool DecodeSsse3(const char* text, std::size_t length, std::vector<unsigned char>& out);

}  // namespace base64
