/*
 * Checks the AES-256-CBC and base64 text of WinAES against the openssl command-line tool, and then
 * its piecewise calls against its one-shot calls. OpensslReference hashes the pass phrase into a
 * key, hands messages to the tool through files in a temporary directory and returns what the tool
 * made of them. A WinAES has to go through InitAES and then GenSymKeyAES before it takes a
 * message, and it then serves message after message under that key. The piecewise tests collect
 * pieces in a PieceSink, or cut a text up with DecryptInPieces, and expect the result or failure
 * code of the whole text. The tests need /usr/bin/env and openssl on the machine.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "pipes/win_aes.h"
#include "platform/text/codepage.h"
#include "platform/process/command.h"
#include "platform/base/error.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The command-line tool's view of the cipher, as an independent reference: the key is the tool's
// SHA-256 of the pass phrase, the cipher its own AES-256-CBC with a zero vector, one-line base64.
class OpensslReference {
 public:
  // Runs the openssl tool found on PATH.
  std::string Run(std::vector<std::string> argv) {
    // env looks the tool up on PATH. The insertion moves each argument up by one, so argv[2] below
    // is the openssl subcommand, "dgst" or "enc", which is what a failure message shows.
    argv.insert(argv.begin(), "/usr/bin/env");
    platform::CommandResult result;
    EXPECT_EQ(platform::RunCommand(argv, result), 0u);
    EXPECT_EQ(result.exitStatus, 0) << argv[2];
    // Trailing line breaks are dropped from whatever the tool prints, deciphered text included, so
    // a plain text for Decrypt must not end in one.
    std::string out = result.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  // Replaces the file of that name. The stream is a temporary that closes at the end of its
  // statement, so the bytes are on disk before the tool is started with the returned path.
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = m_dir.str() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // With -r the digest comes first on the line, before the file name: 64 hex digits are the 32
  // bytes of an AES-256 key.
  std::string KeyHex(const std::string& passPhrase) {
    const std::string out = Run({"openssl", "dgst", "-sha256", "-r", WriteFile("pass", passPhrase)});
    return out.substr(0, 64);
  }

  // Through a file: the text of a large message is more than a command's output may be.
  std::string Encrypt(const std::string& passPhrase, const std::string& plain) {
    const std::string out = m_dir.str() + "/text.out";
    // -K takes the key itself, so the tool adds no salt or derivation of its own. The 32 zero
    // digits are the 16-byte vector, and -a with -A gives base64 on one line.
    Run({"openssl", "enc", "-aes-256-cbc", "-K", KeyHex(passPhrase), "-iv", std::string(32, '0'), "-a", "-A", "-in",
         WriteFile("plain", plain), "-out", out});
    std::ifstream in(out, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  // The plain text comes back as the command's output, so this is for messages of modest size; the
  // megabyte lengths further down are compared through Encrypt alone.
  std::string Decrypt(const std::string& passPhrase, const std::string& text) {
    return Run({"openssl", "enc", "-d", "-aes-256-cbc", "-K", KeyHex(passPhrase), "-iv", std::string(32, '0'),
                "-a", "-A", "-in", WriteFile("text", text + "\n")});
  }

 private:
  // Calls reuse the same file names here, so two calls on one object must not overlap.
  testing_support::TempDir m_dir;
};

// GoogleTest builds a new fixture for each test, so m_aes starts without a context or key and a
// test calls Prepare before it uses Encrypt or Decrypt.
class WinAESTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves Prepare but not the test that called it; the test then fails at its
  // next use of the cipher.
  void Prepare(const std::string& passPhrase) {
    ASSERT_EQ(m_aes.InitAES(), 0u);
    ASSERT_EQ(m_aes.GenSymKeyAES(passPhrase.data(), passPhrase.size()), 0u);
  }
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
  // function that returns one.
  std::string Encrypt(const std::string& plain) {
    std::string text;
    EXPECT_EQ(m_aes.EncryptAES(plain.data(), plain.size(), text), 0u);
    return text;
  }
  // Hands the code back unchecked, so that a test can expect a refusal.
  std::uint32_t Decrypt(const std::string& text, std::string& plain) {
    return m_aes.DecryptAES(text.data(), text.size(), plain);
  }

  WinAES m_aes;
  OpensslReference m_reference;
};

// textLength follows from the plain length: padding adds 1 to 16 bytes up to a whole block, and
// base64 turns each started group of 3 bytes into 4 characters. 5000 bytes pad to 5008, which is
// 1670 groups or 6680 characters.
struct CipherCase {
  const char* name;
  std::string passPhrase;
  std::string plain;
  std::size_t textLength;  // base64 characters
};

TEST_F(WinAESTest, MatchesTheOpensslToolBothWays) {
  const CipherCase cases[] = {
      {"zero bytes: one block of padding", "", "", 24},
      {"16 bytes gain a whole block", "", std::string(16, 'a'), 44},
      {"empty pass phrase, JSON text", "", R"({"FuncName":"StartAgent"})", 44},
      {"pass phrase", "q7ToW6iEm4ZqW7pWrI7tRg==", "version 1.2.3", 24},
      {"embedded zero bytes", "k", std::string("a\0b\0\0c", 6), 24},
      {"high bytes", "\xb0\xa1", "\xc7\xd1\xb1\xdb \xff\x80", 24},
      {"long message stays on one line", "", std::string(5000, 'x'), 6680},
      {"one byte short of a block", "", std::string(15, 'b'), 24},
      {"a block and a byte", "", std::string(17, 'c'), 44},
      {"two blocks exactly", "", std::string(32, 'd'), 64},
      {"three blocks less a byte", "", std::string(47, 'e'), 64},
  };
  // Each case with a cipher of its own, and all of them in turn with one cipher per pass phrase
  // that has enciphered and deciphered the cases before: no message may depend on another.
  std::map<std::string, WinAES> shared;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WinAES own;
    ASSERT_EQ(own.InitAES(), 0u);
    ASSERT_EQ(own.GenSymKeyAES(c.passPhrase.data(), c.passPhrase.size()), 0u);
    // Looked up before the operator[] below, which inserts an unprepared WinAES for a new phrase
    // and would make each phrase look known. Eight of the eleven cases share the empty phrase, so
    // that is the cipher that gets reused.
    const bool first = shared.find(c.passPhrase) == shared.end();
    WinAES& reused = shared[c.passPhrase];
    if (first) {
      ASSERT_EQ(reused.InitAES(), 0u);
      ASSERT_EQ(reused.GenSymKeyAES(c.passPhrase.data(), c.passPhrase.size()), 0u);
    }
    for (WinAES* aes : {&own, &reused}) {
      std::string text;
      ASSERT_EQ(aes->EncryptAES(c.plain.data(), c.plain.size(), text), 0u);
      EXPECT_EQ(text.size(), c.textLength);
      EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
      // Equal lengths mean there is no zero byte inside the text, so it can also be passed on as a
      // C string.
      EXPECT_EQ(std::strlen(text.c_str()), text.size());
      EXPECT_EQ(text, m_reference.Encrypt(c.passPhrase, c.plain));
      EXPECT_EQ(m_reference.Decrypt(c.passPhrase, text), c.plain);

      std::string plain;
      ASSERT_EQ(aes->DecryptAES(text.data(), text.size(), plain), 0u);
      EXPECT_EQ(plain, c.plain);
      EXPECT_EQ(plain.c_str()[plain.size()], '\0');
    }
  }
}

// With a fixed vector and no salt, equal messages must give equal text. The message in between
// would change the second result if a chaining value were carried over.
TEST_F(WinAESTest, SameMessageSameTextAndNoStateBetweenMessages) {
  Prepare("");
  const std::string first = Encrypt("hello");
  Encrypt("something else in between");
  EXPECT_EQ(Encrypt("hello"), first);
}

// A wrong key shows in the padding of the last deciphered block, and random bytes pass that check
// about once in 256 times. The phrases and the message are fixed, so the outcome is the same on
// each run, but new values may happen to hit such a match.
TEST_F(WinAESTest, DifferentPassPhraseCannotRead) {
  Prepare("one");
  const std::string text = Encrypt(std::string(40, 'z'));
  WinAES other;
  ASSERT_EQ(other.InitAES(), 0u);
  ASSERT_EQ(other.GenSymKeyAES("two", 3), 0u);
  std::string plain;
  EXPECT_NE(other.DecryptAES(text.data(), text.size(), plain), 0u);
  EXPECT_TRUE(plain.empty());
}

// Code 1 goes with text that is empty or is not proper base64; kNteBadData goes with text that
// decodes to bytes that are not whole blocks or do not end in valid padding.
struct RejectCase {
  const char* name;
  std::string text;
  std::uint32_t code;
};

TEST_F(WinAESTest, RejectsBadTextWithTheCipherCodes) {
  Prepare("");
  const std::string good = Encrypt("0123456789abcdefXYZ");  // two blocks
  std::string badPadding = good;
  // The 19 bytes pad to 32, which is 44 characters, so this is character 18. It carries bits of
  // cipher bytes 13 and 14 in the first block, and CBC flips the same bits in the second plain
  // block, where those bytes are padding.
  badPadding[good.size() - 26] = badPadding[good.size() - 26] == 'A' ? 'B' : 'A';  // last block changes
  const RejectCase cases[] = {
      {"empty text", "", 1},
      {"character outside the alphabet", good.substr(0, 20) + "*" + good.substr(21), 1},
      {"text cut inside a group", good.substr(0, good.size() - 1), 1},
      {"padding in the middle", "AA==" + good, 1},
      {"only padding", "====", 1},
      {"not a whole block", "QUJD", platform::kNteBadData},
      {"one block less a byte", good.substr(0, 20), platform::kNteBadData},
      {"wrong padding", badPadding, platform::kNteBadData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts non-empty, so the check below shows that a refused call clears its output.
    std::string plain = "stale";
    EXPECT_EQ(Decrypt(c.text, plain), c.code);
    EXPECT_TRUE(plain.empty());
    // A refused text leaves nothing behind for the next one.
    ASSERT_EQ(Decrypt(good, plain), 0u);
    EXPECT_EQ(plain, "0123456789abcdefXYZ");
  }
}

TEST_F(WinAESTest, SkipsLineBreaksInText) {
  Prepare("");
  std::string text = Encrypt(std::string(100, 'q'));
  // 100 bytes pad to 112 and give 152 characters, so the break falls between two groups in
  // mid-text.
  text.insert(64, "\r\n");
  std::string plain;
  ASSERT_EQ(Decrypt(text, plain), 0u);
  EXPECT_EQ(plain, std::string(100, 'q'));
}

TEST(WinAES, CallsOutOfOrderFail) {
  WinAES aes;
  std::string out;
  EXPECT_NE(aes.GenSymKeyAES("", 0), 0u);
  EXPECT_NE(aes.EncryptAES("x", 1, out), 0u);
  ASSERT_EQ(aes.InitAES(), 0u);
  EXPECT_EQ(aes.EncryptAES("x", 1, out), platform::kNteBadKey);
  // "AAAA" is good base64 for 3 bytes, less than a block. kNteBadKey instead of kNteBadData shows
  // that the missing key is reported first.
  EXPECT_EQ(aes.DecryptAES("AAAA", 4, out), platform::kNteBadKey);
  ASSERT_EQ(aes.GenSymKeyAES("", 0), 0u);
  EXPECT_TRUE(aes.HasKey());
  EXPECT_EQ(aes.ReleaseAES(), 0u);
  EXPECT_FALSE(aes.HasKey());
  EXPECT_FALSE(aes.HasContext());
  EXPECT_NE(aes.EncryptAES("x", 1, out), 0u);
}

TEST(WinAES, FailureMessagesAreInTheCodePage) {
  const std::pair<const std::string*, const char*> messages[] = {
      {&WinAES::InitAESFailedMessage(), "WinAES.InitAES() : 초기화에 실패하였습니다."},
      {&WinAES::GenSymKeyAESFailedMessage(), "WinAES.GenSymKeyAES() : 암호화 키 생성에 실패하였습니다."},
      {&WinAES::EncryptAESFailedMessage(), "WinAES.EncryptAES() : 대칭키 암호화에 실패하였습니다."},
      {&WinAES::DecryptAESFailedMessage(), "WinAES.DecryptAES() : 대칭키 복호화에 실패하였습니다."},
  };
  for (const auto& [message, utf8] : messages) {
    // The messages hold code page bytes while the literals above are UTF-8, so they are converted
    // before they are compared.
    EXPECT_EQ(platform::CodePageToUtf8(*message), utf8);
  }
}


// ---- The piecewise cipher: the pipes encipher and decipher a message a piece at a time ----

// Plain bytes of every value, zero bytes among them, the same for the same length.
std::string PlainOfLength(std::size_t length) {
  std::string plain(length, '\0');
  // The length goes into the seed, so messages of different lengths differ from their first state
  // on and one is not simply the start of another.
  std::uint32_t state = 0x9E3779B9u ^ static_cast<std::uint32_t>(length);
  for (char& c : plain) {
    state = state * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat quickly; the lowest one
    // merely alternates.
    c = static_cast<char>(state >> 24);
  }
  return plain;
}

// Take is static so that it can be passed as a plain function pointer, with the sink itself as the
// context. Once a piece breaks the group rule, wholeGroups stays false.
struct PieceSink {
  std::string text;
  bool wholeGroups = true;  // every piece a whole number of base64 groups
  static bool Take(void* context, const char* piece, std::size_t length) {
    auto& sink = *static_cast<PieceSink*>(context);
    sink.wholeGroups = sink.wholeGroups && length % 4 == 0;
    sink.text.append(piece, length);
    return true;
  }
};

// Feeds `text` to a PieceDecryptor in pieces of `size` bytes.
std::uint32_t DecryptInPieces(WinAES& aes, const std::string& text, std::size_t size, std::string& plain) {
  WinAES::PieceDecryptor decryptor(aes, text.size());
  // The size must not be 0, or the loop would not advance. The last piece is cut to what is left,
  // and Feed's outcome is read from Finish alone.
  for (std::size_t at = 0; at < text.size(); at += size) {
    decryptor.Feed(text.data() + at, std::min(size, text.size() - at));
  }
  return decryptor.Finish(plain);
}

// Piece sizes for a text: every size up to 200 characters, and for longer texts the sizes around
// base64 groups, cipher blocks and the pipe's read piece, plus the whole text.
std::vector<std::size_t> PieceSizes(std::size_t textLength) {
  std::vector<std::size_t> sizes;
  for (std::size_t size = 1; size <= std::min<std::size_t>(textLength, 200); ++size) sizes.push_back(size);
  for (std::size_t size : {255, 256, 257, 4095, 4096, 4097, 65535, 65536, 65537}) {
    // Strictly less, because the whole length is added below. A 24-character text gets the sizes 1
    // to 24 and then 24 once more, which does no harm.
    if (size < textLength) sizes.push_back(size);
  }
  sizes.push_back(std::max<std::size_t>(textLength, 1));
  return sizes;
}

TEST(WinAESPieces, MatchTheOneShotCipherAndTheOpensslTool) {
  const std::string passPhrases[] = {"", "q7ToW6iEm4ZqW7pWrI7tRg==", ANSI_TEXT(u8"한국어 암호문")};
  // The lengths sit around the 16-byte block and around 48 bytes, where blocks and base64 groups
  // end together. 48 * 1024 - 1 bytes pad to 49152 and give exactly 65536 characters without '=';
  // one byte more adds a block and gives 65560.
  const std::size_t lengths[] = {0, 1, 15, 16, 17, 47, 48, 49, 48 * 1024 - 1, 48 * 1024, 48 * 1024 + 1, 3 * 1024 * 1024 + 5};
  OpensslReference reference;
  for (const std::string& passPhrase : passPhrases) {
    WinAES aes;
    ASSERT_EQ(aes.InitAES(), 0u);
    ASSERT_EQ(aes.GenSymKeyAES(passPhrase.data(), passPhrase.size()), 0u);
    for (const std::size_t length : lengths) {
      SCOPED_TRACE("pass phrase of " + std::to_string(passPhrase.size()) + " bytes, " + std::to_string(length) +
                   " plain bytes");
      const std::string plain = PlainOfLength(length);
      PieceSink sink;
      ASSERT_EQ(aes.EncryptAESInPieces(plain.data(), plain.size(), PieceSink::Take, &sink), 0u);
      EXPECT_TRUE(sink.wholeGroups);
      EXPECT_EQ(sink.text.size(), WinAES::EncryptedTextLength(length));
      std::string oneShot;
      ASSERT_EQ(aes.EncryptAES(plain.data(), plain.size(), oneShot), 0u);
      EXPECT_EQ(sink.text, oneShot);
      EXPECT_EQ(sink.text, reference.Encrypt(passPhrase, plain));
      // Straight into a buffer of exactly the text's length, with a guard byte after it.
      std::string into(WinAES::EncryptedTextLength(length) + 1, '#');
      ASSERT_EQ(aes.EncryptAESInto(plain.data(), plain.size(), into.data()), 0u);
      // A terminating zero written after the text would land on this byte, so the call must write
      // the text's characters and nothing more.
      EXPECT_EQ(into.back(), '#');
      into.pop_back();
      EXPECT_EQ(into, oneShot);

      for (const std::size_t size : PieceSizes(sink.text.size())) {
        std::string back;
        ASSERT_EQ(DecryptInPieces(aes, sink.text, size, back), 0u) << "pieces of " << size;
        ASSERT_EQ(back, plain) << "pieces of " << size;
      }
    }
  }
}

// Readies `aes` with the empty pass phrase and enciphers `plain` under it into `text`.
void EncipherUnderEmptyPhrase(WinAES& aes, const std::string& plain, std::string& text) {
  // ASSERT ends this helper only, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as
  // well.
  ASSERT_EQ(aes.InitAES(), 0u);
  ASSERT_EQ(aes.GenSymKeyAES("", 0), 0u);
  ASSERT_EQ(aes.EncryptAES(plain.data(), plain.size(), text), 0u);
}

// A text whose last block is damaged is refused in pieces as it is whole, whatever the pieces.
TEST(WinAESPieces, RefuseWhatTheOneShotCipherRefuses) {
  WinAES aes;
  std::string text;
  ASSERT_NO_FATAL_FAILURE(EncipherUnderEmptyPhrase(aes, PlainOfLength(100), text));
  // The text has 152 characters for 112 bytes. The first variant loses a group and decodes to 111
  // bytes, the second has a group outside the alphabet, and the third decodes to 113 bytes, one
  // more than seven blocks.
  const std::string damaged[] = {text.substr(0, text.size() - 4), text.substr(0, text.size() - 24) + "!!!!" + text.substr(text.size() - 20),
                                 text.substr(0, text.size() - 8) + "AAAAAAA="};
  for (const std::string& bad : damaged) {
    std::string wholePlain;
    // The one-shot code is the expected value, so this test pins agreement between the two ways
    // and not a particular code.
    const std::uint32_t whole = aes.DecryptAES(bad.data(), bad.size(), wholePlain);
    EXPECT_NE(whole, 0u) << bad;
    for (std::size_t size = 1; size <= bad.size(); ++size) {
      std::string back;
      EXPECT_EQ(DecryptInPieces(aes, bad, size, back), whole) << bad << " in pieces of " << size;
    }
  }
}

}  // namespace

// Texts that are not plain groups (line breaks, blanks, padding or a stray byte, also where the
// decoder's steps meet, every 16 384 characters) give in pieces what they give whole.
TEST(WinAESPieces, IrregularTextsGiveWhatTheyGiveWhole) {
  constexpr std::size_t kStep = 16 * 1024;
  WinAES aes;
  std::string text;
  // 20000 bytes pad to 20016 and give 26688 characters, so the text runs past the step boundary at
  // 16384 and ends without '='.
  const std::string plain = PlainOfLength(20000);
  ASSERT_NO_FATAL_FAILURE(EncipherUnderEmptyPhrase(aes, plain, text));
  std::string lines;
  for (std::size_t i = 0; i < text.size(); i += 76) lines += text.substr(i, 76) + "\r\n";
  // put inserts and so shifts all that follows against the groups and the step boundary; set
  // replaces one character and keeps the length.
  const auto put = [&text](std::size_t at, const std::string& what) { return text.substr(0, at) + what + text.substr(at); };
  const auto set = [&text](std::size_t at, char what) {
    std::string changed = text;
    changed[at] = what;
    return changed;
  };
  const std::string variants[] = {
      lines,           put(kStep - 1, " "),  put(kStep, " "),       put(kStep, "\n"),     put(kStep + 4, " "),
      put(kStep - 2, "=="), set(kStep - 1, '='), set(kStep, '='),   set(kStep - 2, '='), put(kStep - 4, "AAA="),
      put(100, "\t"),  set(kStep + 900, '*'), text + "\r\n",      put(8, "AAA="),      set(1, '\0')};
  for (const std::string& variant : variants) {
    std::string wholePlain;
    // This may be success or a refusal, depending on the variant. The pieces must give the same
    // code and the same plain text either way.
    const std::uint32_t whole = aes.DecryptAES(variant.data(), variant.size(), wholePlain);
    // Sizes 1, 3 and 5 cut inside base64 groups, and those around kStep move the cut to either
    // side of the decoder's own boundary.
    for (const std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5}, std::size_t{64},
                                   kStep - 1, kStep, kStep + 1, variant.size()}) {
      std::string back;
      ASSERT_EQ(DecryptInPieces(aes, variant, size, back), whole) << "pieces of " << size;
      ASSERT_EQ(back, wholePlain) << "pieces of " << size;
    }
  }
}
