// cipher_vectors: the pipe cipher's and the digests' answers for a fixed table of cases, written
// by one build and checked by the other (the Linux build on OpenSSL, the Windows build on
// CryptoAPI under Wine: tests/windows/cipher_differential.sh).
//   cipher_vectors make FILE     writes this build's answers to FILE
//   cipher_vectors check FILE    recomputes every answer in FILE and compares (exit 0 when all
//                                agree, 1 with one line per difference)
// The cases: the pass phrases in use (the empty default, the version files' default, one of
// non-ASCII bytes, a long one) and message lengths around the cipher block and base64 group
// edges up to a large one, enciphered one after another under one key (each message starts from
// the zero vector again); texts that must be refused, with their codes; SHA-1, MD5 and SHA-256 of
// the same messages.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "pipes/win_aes.h"
#include "platform/crypto/crypto.h"

namespace {

const std::string kPassPhrases[] = {
    "",
    "q7LmR2vXc9TbN4wEsK0hJg==",
    "\xc7\xd1\xb1\xdb \xed\x95\x9c\xea\xb8\x80 \x01\xff",
    std::string(100, 'p') + "\x80",
};
const std::size_t kLengths[] = {0, 1, 2, 3, 15, 16, 17, 31, 32, 33, 47, 48, 49, 255, 256, 4095, 4096, 65535, 65536, 1000003};

// Texts that do not decipher: not base64, not whole blocks, no valid padding, nothing.
const char* const kRefusedTexts[] = {"****", "QUJD", "QUJDRA==", "AAAAAAAAAAAAAAAAAAAAAA==", "", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="};

std::string Message(std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 37 + length) & 0xFF);
  return bytes;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex.empty() ? "-" : hex;
}

std::string Digest(platform::DigestKind kind, const std::string& bytes) {
  std::string out(platform::DigestSize(kind), '\0');
  if (!platform::ComputeDigest(kind, bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()))) {
    return "failed";
  }
  return Hex(out);
}

// Every answer of this build, one per line.
std::vector<std::string> Answers() {
  std::vector<std::string> lines;
  for (const std::string& pass : kPassPhrases) {
    WinAES aes;
    if (aes.InitAES() != 0 || aes.GenSymKeyAES(pass.data(), pass.size()) != 0) {
      lines.push_back("key " + Hex(pass) + " failed");
      continue;
    }
    for (const std::size_t length : kLengths) {
      const std::string plain = Message(length);
      std::string text;
      const std::uint32_t code = aes.EncryptAES(plain.data(), plain.size(), text);
      std::string back;
      const std::uint32_t backCode = aes.DecryptAES(text.data(), text.size(), back);
      const bool same = code == 0 && backCode == 0 && back == plain;
      lines.push_back("aes " + Hex(pass) + " " + std::to_string(length) + " " + (same ? text : "roundtrip-failed"));
    }
    for (const char* refused : kRefusedTexts) {
      std::string plain;
      const std::uint32_t code = aes.DecryptAES(refused, std::char_traits<char>::length(refused), plain);
      lines.push_back("refused " + Hex(pass) + " " + Hex(refused) + " " + std::to_string(code));
    }
  }
  for (const std::size_t length : kLengths) {
    const std::string bytes = Message(length);
    lines.push_back("sha1 " + std::to_string(length) + " " + Digest(platform::DigestKind::kSha1, bytes));
    lines.push_back("md5 " + std::to_string(length) + " " + Digest(platform::DigestKind::kMd5, bytes));
    lines.push_back("sha256 " + std::to_string(length) + " " + Digest(platform::DigestKind::kSha256, bytes));
  }
  return lines;
}

// The other build's text of a case must decipher here to the case's message.
bool DeciphersHere(const std::string& line) {
  std::istringstream in(line);
  std::string word, passHex, text;
  std::size_t length = 0;
  if (!(in >> word >> passHex >> length >> text) || word != "aes") return true;
  std::string pass;
  for (std::size_t i = 0; passHex != "-" && i + 1 < passHex.size(); i += 2) {
    pass += static_cast<char>(std::stoi(passHex.substr(i, 2), nullptr, 16));
  }
  WinAES aes;
  std::string plain;
  return aes.InitAES() == 0 && aes.GenSymKeyAES(pass.data(), pass.size()) == 0 &&
         aes.DecryptAES(text.data(), text.size(), plain) == 0 && plain == Message(length);
}

int Make(const char* path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const std::string& line : Answers()) out << line << '\n';
  return out.good() ? 0 : 2;
}

int Check(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> theirs;
  for (std::string line; std::getline(in, line);) theirs.push_back(line);
  const std::vector<std::string> mine = Answers();
  int differences = 0;
  if (theirs.size() != mine.size()) {
    std::cout << "lines: " << theirs.size() << " given, " << mine.size() << " here\n";
    ++differences;
  }
  for (std::size_t i = 0; i < theirs.size() && i < mine.size(); ++i) {
    if (theirs[i] != mine[i]) {
      std::cout << "differs: given " << theirs[i].substr(0, 120) << "\n           here  " << mine[i].substr(0, 120) << '\n';
      ++differences;
    }
    if (!DeciphersHere(theirs[i])) {
      std::cout << "does not decipher here: " << theirs[i].substr(0, 120) << '\n';
      ++differences;
    }
  }
  std::cout << mine.size() << " answers checked, " << differences << " differences\n";
  return differences == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 3 ? argv[1] : "";
  if (mode == "make") return Make(argv[2]);
  if (mode == "check") return Check(argv[2]);
  std::cerr << "usage: cipher_vectors make FILE | check FILE\n";
  return 2;
}
