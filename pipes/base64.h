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

// Replaces `out` with the decoded bytes. False (and `out` unspecified) for a refused text.
bool Decode(const char* text, std::size_t length, std::vector<unsigned char>& out);

}  // namespace base64
