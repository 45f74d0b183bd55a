#include "pipes/win_aes.h"

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <vector>

#include "pipes/base64.h"
#include "platform/crypto/crypto.h"
#include "platform/text/codepage.h"
#include "platform/base/error.h"

namespace {

constexpr std::size_t kBlockSize = platform::AesChain::kBlockSize;
// The cipher counts in int; messages of this size never cross a pipe, but must not overflow.
constexpr std::size_t kMaxLength = INT_MAX / 2;

std::uint32_t Fail(std::uint32_t code) {
  platform::SetLastError(code);
  return code;
}

}  // namespace

struct WinAES::Provider {
  std::unique_ptr<platform::CryptoProvider> provider;
};

// The derived key, as a chain for each direction (platform/crypto/crypto.h). Every message
// is enciphered on its own with a zero vector; setting the vector again in a context costs more
// than the cipher itself for a short message, so the contexts run on without padding, chaining
// from one message into the next, and each message's first block is corrected by the vector the
// context holds (the last cipher block of the message before; zero at first). The padding is
// added and checked here.
struct WinAES::Key {
  using Block = std::array<unsigned char, kBlockSize>;
  std::unique_ptr<platform::AesChain> encrypt;
  std::unique_ptr<platform::AesChain> decrypt;
  Block encryptChain{};
  Block decryptChain{};
};

void WinAES::ProviderDeleter::operator()(Provider* p) const { delete p; }

void WinAES::KeyDeleter::operator()(Key* k) const {
  platform::SecureZero(k->encryptChain.data(), k->encryptChain.size());
  platform::SecureZero(k->decryptChain.data(), k->decryptChain.size());
  delete k;
}

WinAES::WinAES() = default;
WinAES::~WinAES() { ReleaseAES(); }

std::uint32_t WinAES::InitAES() {
  auto provider = std::unique_ptr<Provider, ProviderDeleter>(new Provider);
  provider->provider = platform::CryptoProvider::Acquire();
  if (!provider->provider) {
    // The provider's own code; NTE_FAIL where it gave none.
    const std::uint32_t code = platform::GetLastError();
    return code != 0 ? code : Fail(platform::kNteFail);
  }
  m_key.reset();
  m_provider = std::move(provider);
  return 0;
}

std::uint32_t WinAES::GenSymKeyAES(const void* passPhrase, std::size_t length) {
  if (!m_provider) return Fail(platform::kErrorInvalidParameter);
  if (passPhrase == nullptr && length != 0) return Fail(platform::kErrorInvalidParameter);
  auto key = std::unique_ptr<Key, KeyDeleter>(new Key);
  const platform::CryptoProvider& provider = *m_provider->provider;
  key->encrypt = platform::AesChain::Derive(provider, passPhrase, length, true);
  if (key->encrypt) key->decrypt = platform::AesChain::Derive(provider, passPhrase, length, false);
  if (!key->decrypt) {
    const std::uint32_t code = platform::GetLastError();
    return Fail(code != 0 ? code : platform::kNteFail);
  }
  m_key = std::move(key);
  return 0;
}

// Starts a direction's chain again from the zero vector.
bool WinAES::StartChain(Key& key, bool encrypt) {
  (encrypt ? key.encryptChain : key.decryptChain).fill(0);
  return (encrypt ? key.encrypt : key.decrypt)->Restart();
}

std::uint32_t WinAES::EncryptAES(const void* data, std::size_t length, std::string& text) {
  text.clear();
  if (!m_provider) return Fail(platform::kErrorInvalidParameter);
  if (!m_key) return Fail(platform::kNteBadKey);
  if (data == nullptr && length != 0) return Fail(platform::kErrorInvalidParameter);
  if (length > kMaxLength) return Fail(platform::kNteBadLen);

  // PKCS#7: one to sixteen bytes of padding, each holding their count.
  const auto* plain = static_cast<const unsigned char*>(data);
  const std::size_t padded = (length / kBlockSize + 1) * kBlockSize;
  const std::size_t lastBlock = padded - kBlockSize;
  Key::Block first{};
  Key::Block last{};
  std::fill(last.begin(), last.end(), static_cast<unsigned char>(padded - length));
  std::copy_n(plain + lastBlock, length - lastBlock, last.begin());
  // The first block, with the vector the context holds taken out again.
  first = lastBlock == 0 ? last : Key::Block{};
  if (lastBlock != 0) std::copy_n(plain, kBlockSize, first.begin());
  for (std::size_t i = 0; i < kBlockSize; ++i) first[i] ^= m_key->encryptChain[i];

  platform::AesChain& chain = *m_key->encrypt;
  std::vector<unsigned char> cipherText(padded);
  const auto update = [&](std::size_t at, const unsigned char* in, std::size_t size) {
    return chain.Update(in, cipherText.data() + at, size);
  };
  const bool ok = update(0, first.data(), kBlockSize) &&
                  (lastBlock == 0 || (update(kBlockSize, plain + kBlockSize, lastBlock - kBlockSize) &&
                                      update(lastBlock, last.data(), kBlockSize)));
  platform::SecureZero(first.data(), first.size());
  platform::SecureZero(last.data(), last.size());
  if (!ok) {
    StartChain(*m_key, true);
    return Fail(platform::kNteFail);
  }
  std::copy_n(cipherText.data() + lastBlock, kBlockSize, m_key->encryptChain.begin());
  text = base64::Encode(cipherText.data(), cipherText.size());
  if (text.empty()) return Fail(1);
  return 0;
}

std::uint32_t WinAES::DecryptAES(const char* text, std::size_t length, std::string& plain) {
  plain.clear();
  if (!m_provider) return Fail(platform::kErrorInvalidParameter);
  if (!m_key) return Fail(platform::kNteBadKey);
  if (length > kMaxLength) return Fail(platform::kNteBadLen);

  std::vector<unsigned char> cipherText;
  if (text == nullptr || !base64::Decode(text, length, cipherText)) return Fail(1);
  if (cipherText.size() % kBlockSize != 0) return Fail(platform::kNteBadData);

  if (cipherText.empty()) return Fail(platform::kNteBadData);

  // Deciphered straight into the result: no other copy of the plain text is left behind.
  const std::size_t size = cipherText.size();
  plain.resize(size);
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  if (!m_key->decrypt->Update(cipherText.data(), out, size)) {
    platform::SecureZero(plain.data(), plain.size());
    plain.clear();
    StartChain(*m_key, false);
    return Fail(platform::kNteFail);
  }
  // The first block as the zero vector gives it; the context goes on from this message's last.
  for (std::size_t i = 0; i < kBlockSize; ++i) out[i] ^= m_key->decryptChain[i];
  std::copy_n(cipherText.data() + size - kBlockSize, kBlockSize, m_key->decryptChain.begin());
  const std::size_t padding = out[size - 1];
  bool padded = padding >= 1 && padding <= kBlockSize;
  for (std::size_t i = 1; padded && i <= padding; ++i) padded = out[size - i] == padding;
  if (!padded) {
    platform::SecureZero(plain.data(), plain.size());
    plain.clear();
    return Fail(platform::kNteBadData);
  }
  plain.resize(size - padding);
  return 0;
}

namespace {

// Plain bytes per enciphered piece: whole cipher blocks and whole base64 groups (48 = 16 x 3), so
// that the pieces' texts join into the text of the whole.
constexpr std::size_t kPieceBytes = 48 * 1024;
// Within a piece, bytes are enciphered and encoded (or decoded and deciphered) a step at a time,
// so that the base64 pass finds the cipher's bytes still in the first-level cache.
// Deciphering takes larger steps: its calls cost more for their fixed part than enciphering's,
// and 12 KiB of bytes still stay in the first-level cache.
constexpr std::size_t kStepBytes = 3 * 1024;
constexpr std::size_t kStepText = 16 * 1024;
// Room kept after a deciphered text: what the JSON parsers read past a text's end.
constexpr std::size_t kReadRoom = 64;
static_assert(kPieceBytes % kStepBytes == 0 && kStepBytes % 48 == 0 && kStepText % 64 == 0);

bool IsBlank(char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\t'; }

}  // namespace

std::size_t WinAES::EncryptedTextLength(std::size_t length) {
  const std::size_t padded = (length / kBlockSize + 1) * kBlockSize;
  return 4 * ((padded + 2) / 3);
}

std::uint32_t WinAES::CheckReady(const void* data, std::size_t length) const {
  if (!m_provider) return Fail(platform::kErrorInvalidParameter);
  if (!m_key) return Fail(platform::kNteBadKey);
  if (data == nullptr && length != 0) return Fail(platform::kErrorInvalidParameter);
  if (length > kMaxLength) return Fail(platform::kNteBadLen);
  return 0;
}

// Enciphers the padded message's bytes [done, end) a step at a time and encodes each step
// straight into `out` (whole base64 groups: `done` and `end` are multiples of the step's 48). False
// when the cipher fails; the caller then abandons the chain.
bool WinAES::EncipherSteps(const unsigned char* plain, std::size_t length, std::size_t& done, std::size_t end,
                           char* out) {
  const std::size_t padded = (length / kBlockSize + 1) * kBlockSize;
  const auto padding = static_cast<unsigned char>(padded - length);
  alignas(16) unsigned char step[kStepBytes];
  std::size_t used = 0;  // the most of `step` holding message bytes, wiped at the end
  platform::AesChain& chain = *m_key->encrypt;
  bool ok = true;
  while (ok && done < end) {
    const std::size_t size = std::min(kStepBytes, end - done);
    const std::size_t fromPlain = done < length ? std::min(size, length - done) : 0;
    std::copy_n(plain + done, fromPlain, step);
    std::fill(step + fromPlain, step + size, padding);
    used = std::max(used, size);
    // The first block, with the vector the context holds taken out again (see Key).
    if (done == 0) {
      for (std::size_t i = 0; i < kBlockSize; ++i) step[i] ^= m_key->encryptChain[i];
    }
    ok = chain.Update(step, step, size);
    if (!ok) break;
    base64::EncodeInto(step, size, out);
    out += base64::EncodedLength(size);
    done += size;
    if (done == padded) std::copy_n(step + size - kBlockSize, kBlockSize, m_key->encryptChain.begin());
  }
  platform::SecureZero(step, used);
  return ok;
}

std::uint32_t WinAES::AbandonEncipher(std::uint32_t code) {
  StartChain(*m_key, true);  // the context ran ahead of the chain: both start afresh
  return Fail(code);
}

std::uint32_t WinAES::EncryptAESInto(const void* data, std::size_t length, char* text) {
  if (const std::uint32_t code = CheckReady(data, length)) return code;
  if (text == nullptr) return Fail(platform::kErrorInvalidParameter);
  const std::size_t padded = (length / kBlockSize + 1) * kBlockSize;
  std::size_t done = 0;
  if (!EncipherSteps(static_cast<const unsigned char*>(data), length, done, padded, text)) {
    return AbandonEncipher(platform::kNteFail);
  }
  return 0;
}

std::uint32_t WinAES::EncryptAESInPieces(const void* data, std::size_t length, TextSink sink, void* context) {
  if (const std::uint32_t code = CheckReady(data, length)) return code;
  const auto* plain = static_cast<const unsigned char*>(data);
  const std::size_t padded = (length / kBlockSize + 1) * kBlockSize;
  // A short message needs a text buffer of its own size only (most requests are a few hundred bytes).
  const auto text = std::make_unique_for_overwrite<char[]>(base64::EncodedLength(std::min(kPieceBytes, padded)));
  for (std::size_t done = 0; done < padded;) {
    const std::size_t pieceEnd = std::min(done + kPieceBytes, padded);
    const std::size_t pieceStart = done;
    if (!EncipherSteps(plain, length, done, pieceEnd, text.get())) return AbandonEncipher(platform::kNteFail);
    if (!sink(context, text.get(), base64::EncodedLength(pieceEnd - pieceStart))) {
      return AbandonEncipher(platform::kErrorOperationAborted);
    }
  }
  return 0;
}

WinAES::PieceDecryptor::PieceDecryptor(WinAES& aes, std::size_t textLength) : m_aes(aes), m_textLength(textLength) {
  m_failure = aes.CheckReady(nullptr, 0);
  if (m_failure == 0 && textLength > kMaxLength) m_failure = Fail(platform::kNteBadLen);
  // Address space for the plain text; its pages are taken only as the text arrives. The room
  // after it lets a JSON parser read the text where it stands (its padding) instead of a copy.
  if (m_failure == 0) m_plain.reserve(textLength / 4 * 3 + kReadRoom);
}

WinAES::PieceDecryptor::~PieceDecryptor() {
  platform::SecureZero(m_plain.data(), m_plain.size());
  platform::SecureZero(m_carry, sizeof m_carry);
}

bool WinAES::PieceDecryptor::Feed(const char* text, std::size_t length) {
  if (m_failure != 0) return false;
  m_fed += length;
  const bool last = m_fed >= m_textLength;
  // Once a piece is irregular, the rest is decoded as one text at the end (it starts on a group).
  if (!m_tail.empty() || (!last && length % 4 != 0)) {
    m_tail.append(text, length);
    return true;
  }
  return DecodeGroups(text, length, last);
}

// A piece a step at a time: each step's bytes are deciphered while the cache still holds them.
// A step before the text's end must be whole groups of plain characters (all it decodes to is its
// length's worth): a blank or padding there would move the groups of what follows, so from such a
// step on, the text is kept and decoded as one at the end.
bool WinAES::PieceDecryptor::DecodeGroups(const char* text, std::size_t length, bool last) {
  alignas(16) unsigned char bytes[base64::DecodeRoom(kStepText)];
  for (std::size_t at = 0; at < length;) {
    const std::size_t size = std::min(kStepText, length - at);
    const bool final = last && at + size == length;
    std::size_t decoded = 0;
    const bool ok = base64::DecodeInto(text + at, size, bytes, decoded) && (final || decoded == size / 4 * 3);
    if (!ok) {
      m_tail.assign(text + at, length - at);
      return true;
    }
    if (!DecipherBytes(bytes, decoded)) return false;
    at += size;
  }
  return true;
}

// Deciphers the whole blocks of what was carried and `bytes`, and carries the rest.
bool WinAES::PieceDecryptor::DecipherBytes(const unsigned char* bytes, std::size_t length) {
  if (m_carrySize != 0) {
    const std::size_t take = std::min(length, kBlockSize - m_carrySize);
    std::copy_n(bytes, take, m_carry + m_carrySize);
    m_carrySize += take;
    bytes += take;
    length -= take;
    if (m_carrySize < kBlockSize) return true;
    m_carrySize = 0;
    if (!DecipherBlocks(m_carry, kBlockSize)) return false;
  }
  const std::size_t whole = length / kBlockSize * kBlockSize;
  if (whole != 0 && !DecipherBlocks(bytes, whole)) return false;
  m_carrySize = length - whole;
  std::copy_n(bytes + whole, m_carrySize, m_carry);
  return true;
}

bool WinAES::PieceDecryptor::DecipherBlocks(const unsigned char* blocks, std::size_t size) {
  const std::size_t at = m_plain.size();
  m_plain.resize(at + size);
  auto* out = reinterpret_cast<unsigned char*>(m_plain.data() + at);
  if (!m_aes.m_key->decrypt->Update(blocks, out, size)) {
    m_failure = Fail(platform::kNteFail);
    return false;
  }
  if (!m_firstBlockDone) {
    for (std::size_t i = 0; i < kBlockSize; ++i) out[i] ^= m_aes.m_key->decryptChain[i];
    m_firstBlockDone = true;
  }
  std::copy_n(blocks + size - kBlockSize, kBlockSize, m_lastCipher);
  return true;
}

std::uint32_t WinAES::PieceDecryptor::Finish(std::string& plain) {
  plain.clear();
  const bool tailBlank = std::all_of(m_tail.begin(), m_tail.end(), IsBlank);
  if (m_failure == 0 && !tailBlank) {
    std::vector<unsigned char> bytes;
    if (!base64::Decode(m_tail.data(), m_tail.size(), bytes)) {
      m_failure = Fail(1);
    } else {
      DecipherBytes(bytes.data(), bytes.size());
    }
  }
  if (m_failure == 0 && !m_firstBlockDone && m_carrySize == 0) m_failure = Fail(1);  // nothing decoded
  if (m_failure == 0 && m_carrySize != 0) m_failure = Fail(platform::kNteBadData);
  if (m_failure != 0) {
    if (m_firstBlockDone && m_aes.m_key) m_aes.StartChain(*m_aes.m_key, false);
    return m_failure;
  }
  // The context goes on from this message's last block.
  std::copy_n(m_lastCipher, kBlockSize, m_aes.m_key->decryptChain.begin());
  const std::size_t size = m_plain.size();
  const auto* out = reinterpret_cast<const unsigned char*>(m_plain.data());
  const std::size_t padding = out[size - 1];
  bool padded = padding >= 1 && padding <= kBlockSize;
  for (std::size_t i = 1; padded && i <= padding; ++i) padded = out[size - i] == padding;
  if (!padded) return m_failure = Fail(platform::kNteBadData);
  m_plain.resize(size - padding);
  plain = std::move(m_plain);
  m_plain.clear();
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
