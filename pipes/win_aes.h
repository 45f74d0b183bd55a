// WinAES: the AES-256 text cipher of the agent pipes and the version file.
//
// key  = SHA-256 of the pass phrase bytes (any length, also zero);
// text = base64(AES-256-CBC(key, IV = 16 zero bytes, PKCS#7 padding, message)) on one line, with
//        "=" padding and no line breaks; deciphering is the reverse.
// Every message starts again from the zero vector, so the same message under the same key always
// gives the same text. The agent programs and the stored version files rely on exactly these
// bytes.
//
// Results are unsigned codes: 0 for success; 1 when the base64 conversion fails; otherwise a
// CryptoAPI-style code (platform/error.h): kNteBadData for ciphertext that is not a whole number
// of blocks or whose padding is wrong, kNteBadKey when no key has been derived, kNteNoMemory,
// kNteFail for any other cipher failure, kErrorInvalidParameter for a call out of order. No
// operation logs; callers log the messages below.
//
// Calling order: InitAES, GenSymKeyAES, then any number of EncryptAES/DecryptAES, then ReleaseAES
// (or destruction). One owner, one thread at a time; not copyable. The derived key is wiped from
// memory when it is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class WinAES {
 public:
  WinAES();
  ~WinAES();  // ReleaseAES, ignoring its result
  WinAES(const WinAES&) = delete;
  WinAES& operator=(const WinAES&) = delete;

  // Prepares the cipher context ("acquires the provider").
  std::uint32_t InitAES();

  // Derives the key from `length` pass phrase bytes (exactly as given, no terminator; `length`
  // may be 0). Needs InitAES first (else kErrorInvalidParameter).
  std::uint32_t GenSymKeyAES(const void* passPhrase, std::size_t length);

  // Enciphers `length` bytes into one line of base64 text. On success `text` holds the characters
  // (text.size() is their count; text.c_str() adds the zero byte). On failure `text` is empty.
  std::uint32_t EncryptAES(const void* data, std::size_t length, std::string& text);

  // Decodes `length` base64 characters and deciphers them. On success `plain` holds every
  // deciphered byte (zero bytes included; plain.size() counts them, plain.c_str() adds a
  // terminator). On failure `plain` is empty. Results: 0; 1 when the text is not valid base64
  // (or is empty); kNteBadData when the bytes are not a whole, non-empty number of blocks or the
  // padding is wrong.
  std::uint32_t DecryptAES(const char* text, std::size_t length, std::string& plain);

  // The length of EncryptAES's text for a message of `length` bytes (known before enciphering, so
  // that a pipe message's header can go out before its text is made).
  static std::size_t EncryptedTextLength(std::size_t length);

  // EncryptAES straight into `text`, which has room for EncryptedTextLength(length) characters
  // (no terminator is written). Results as EncryptAES; on failure `text` holds nothing useful.
  std::uint32_t EncryptAESInto(const void* data, std::size_t length, char* text);

  // EncryptAES in pieces: hands the text to `sink` a piece at a time (each a whole number of
  // base64 groups; together exactly EncryptAES's text), so that no enciphered copy of the whole
  // message exists. A sink that returns false stops it; the result is then kErrorOperationAborted, and
  // the next message starts again from a fresh chain. Other results as EncryptAES.
  using TextSink = bool (*)(void* context, const char* text, std::size_t length);
  std::uint32_t EncryptAESInPieces(const void* data, std::size_t length, TextSink sink, void* context);

  // DecryptAES in pieces, for a text that arrives in parts: Start, Feed each part as it comes,
  // Finish. Only the plain text grows; the result is DecryptAES's for the whole text.
  class PieceDecryptor {
   public:
    // `textLength` is the whole text's length (what the message header announced).
    PieceDecryptor(WinAES& aes, std::size_t textLength);
    ~PieceDecryptor();
    PieceDecryptor(const PieceDecryptor&) = delete;
    PieceDecryptor& operator=(const PieceDecryptor&) = delete;
    // False once the text is known to be refused (Finish then says why).
    bool Feed(const char* text, std::size_t length);
    // DecryptAES's result and plain text for everything fed.
    std::uint32_t Finish(std::string& plain);

   private:
    bool DecodeGroups(const char* text, std::size_t length, bool last);
    bool DecipherBytes(const unsigned char* bytes, std::size_t length);
    bool DecipherBlocks(const unsigned char* blocks, std::size_t size);
    WinAES& m_aes;
    std::size_t m_textLength;
    std::size_t m_fed = 0;
    std::uint32_t m_failure = 0;
    bool m_firstBlockDone = false;
    std::string m_tail;                 // text kept for the final decode (irregular text)
    unsigned char m_carry[16] = {};     // decoded bytes short of a whole block, not yet deciphered
    std::size_t m_carrySize = 0;
    std::string m_plain;
    unsigned char m_lastCipher[16] = {};  // the last cipher block deciphered
  };

  // Wipes and forgets the key, then releases the cipher context. Returns 0.
  std::uint32_t ReleaseAES();

  bool HasContext() const { return static_cast<bool>(m_provider); }
  bool HasKey() const { return static_cast<bool>(m_key); }

  // The callers' log messages for a failed operation, in the service's code page.
  static const std::string& InitAESFailedMessage();
  static const std::string& GenSymKeyAESFailedMessage();
  static const std::string& EncryptAESFailedMessage();
  static const std::string& DecryptAESFailedMessage();

 private:
  struct Provider;
  struct Key;
  struct ProviderDeleter {
    void operator()(Provider* p) const;
  };
  struct KeyDeleter {
    void operator()(Key* k) const;
  };
  bool StartChain(Key& key, bool encrypt);
  bool EncipherSteps(const unsigned char* plain, std::size_t length, std::size_t& done, std::size_t end, char* out);
  std::uint32_t AbandonEncipher(std::uint32_t code);
  std::uint32_t CheckReady(const void* data, std::size_t length) const;

  std::unique_ptr<Provider, ProviderDeleter> m_provider;  // cipher context; none when empty
  std::unique_ptr<Key, KeyDeleter> m_key;                 // derived key; wiped when freed
};
