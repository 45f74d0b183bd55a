/*
 * Moves one message at a time over a pipe end: Send enciphers and frames it, Receive checks the
 * frame and deciphers the text as it arrives. Both return an Outcome that pairs the failed step
 * with a byte count, while the system code travels as the thread's last error. PrepareCipher must
 * have succeeded on the WinAES object first, because enciphering and deciphering both need its
 * key. That object also carries chaining state from one message to the next, so it belongs to one
 * pipe end.
 */
#include "pipes/pipe_channel.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "config/settings.h"
#include "log/log.h"
#include "pipes/win_aes.h"
#include "platform/base/error.h"
#include "platform/ipc/local_pipe.h"

namespace pipe_channel {

namespace {

// Text read per step: whole base64 groups, so that each piece deciphers on its own.
constexpr std::size_t kTextPiece = 64 * 1024;
// What an agent's answer may add to the largest page message (its own members around the request).
constexpr std::uint64_t kAnswerRoom = 1u << 20;

// A message whose text is at most this long goes out in one write, header and text together: the
// agent then wakes once for it. Longer ones are written piece by piece as they are enciphered, so
// that no enciphered copy of a whole document is ever held.
constexpr std::size_t kOneWriteText = 256 * 1024;

struct Writer {
  platform::PipeEnd* end;
  const platform::Deadline& deadline;
  std::size_t written = 0;
  std::uint32_t error = 0;
};

// Serves as the sink of EncryptAESInPieces as well as a direct call. The count grows even when the
// write fails, so the Outcome can report a partly sent message.
bool WritePiece(void* context, const char* text, std::size_t length) {
  auto& writer = *static_cast<Writer*>(context);
  std::size_t done = 0;
  writer.error = writer.end->WriteFull(text, length, writer.deadline, done);
  writer.written += done;
  return writer.error == 0;
}

// An error of 0 leaves the thread's last error alone, so a code that WinAES has just set there
// survives.
Outcome Failed(Failure failure, std::uint32_t error, std::size_t count = 0) {
  if (error != 0) platform::SetLastError(error);
  return {failure, count};
}

}  // namespace

// Clamped twice because base64 grows the text: 4294967295 plain bytes would need 5726623064
// characters, more than the header's 32-bit length can hold.
std::uint32_t MaxTextLength() {
  const std::uint64_t largest = config::GetSettings().maxMessageBytes + kAnswerRoom;
  const std::uint64_t text = WinAES::EncryptedTextLength(static_cast<std::size_t>(std::min<std::uint64_t>(largest, UINT32_MAX)));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(text, UINT32_MAX));
}

std::string Header(std::uint8_t senderMark, std::uint32_t textLength) {
  std::string header;
  header.reserve(kHeaderSize);
  header += static_cast<char>(senderMark);
  header += static_cast<char>(kFormatMark);
  // A length of 24 gives the bytes 0, 0, 0, 24.
  for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>((textLength >> shift) & 0xFF);
  return header;
}

bool ParseHeader(const unsigned char (&header)[kHeaderSize], std::uint32_t& textLength) {
  textLength = (std::uint32_t{header[2]} << 24) | (std::uint32_t{header[3]} << 16) | (std::uint32_t{header[4]} << 8) |
               header[5];
  return (header[0] == kClientMark || header[0] == kServerMark) && header[1] == kFormatMark;
}

Outcome Send(platform::PipeEnd* end, WinAES& aes, std::uint8_t senderMark, const void* data, std::size_t length,
             const platform::Deadline& deadline, const Steps& steps) {
  const std::size_t textLength = WinAES::EncryptedTextLength(length);
  // Checked before the cast to 32 bits, which would otherwise cut the announced length.
  if (textLength > UINT32_MAX || (data == nullptr && length != 0)) return Failed(Failure::kEncipher, 0);
  const std::string header = Header(senderMark, static_cast<std::uint32_t>(textLength));
  steps.After(header.size());
  if (end == nullptr) return Failed(Failure::kNoPipe, platform::kErrorInvalidHandle);
  Writer writer{end, deadline};
  // Up to 196607 plain bytes pad to 196608 and give exactly 262144 characters, still one write;
  // one byte more gives 262168 and goes in pieces.
  if (textLength <= kOneWriteText) {
    // The text is enciphered straight behind the header.
    const std::size_t size = header.size() + textLength;
    const auto message = std::make_unique_for_overwrite<char[]>(size);
    std::copy(header.begin(), header.end(), message.get());
    if (aes.EncryptAESInto(data, length, message.get() + header.size()) != 0) return Failed(Failure::kEncipher, 0);
    if (!WritePiece(&writer, message.get(), size)) return Failed(Failure::kWrite, writer.error, writer.written);
    return {Failure::kNone, writer.written};
  }
  if (!WritePiece(&writer, header.data(), header.size())) return Failed(Failure::kWrite, writer.error, writer.written);
  const std::uint32_t code = aes.EncryptAESInPieces(data, length, WritePiece, &writer);
  // The write error is tested first: a failing sink also makes EncryptAESInPieces return a code,
  // which would pass for a cipher failure.
  if (writer.error != 0) return Failed(Failure::kWrite, writer.error, writer.written);
  if (code != 0) return Failed(Failure::kEncipher, 0, writer.written);
  return {Failure::kNone, writer.written};
}

Outcome Receive(platform::PipeEnd* end, WinAES& aes, const platform::Deadline& deadline, std::string& plain,
                const Steps& steps) {
  plain.clear();
  unsigned char header[kHeaderSize] = {};
  std::size_t got = 0;
  // Stays in force when there is no end, so that case is reported as a short header.
  std::uint32_t err = platform::kErrorInvalidHandle;
  if (end != nullptr) err = end->ReadFull(header, sizeof header, deadline, got);
  steps.After(got);
  if (err != 0) return Failed(Failure::kShortHeader, err);
  std::uint32_t length = 0;
  if (!ParseHeader(header, length)) return Failed(Failure::kBadHeader, platform::kErrorInvalidData);
  if (length > MaxTextLength()) {
    WriteLog("Pipe Recv text length %u is over the limit %u", length, MaxTextLength());
    return Failed(Failure::kTooLong, platform::kErrorNotEnoughMemory);
  }
  try {
    WinAES::PieceDecryptor decryptor(aes, length);
    // A text of 150000 characters is read as 65536, 65536 and 18928. A length of 0 skips the loop,
    // and Finish then fails because nothing was decoded.
    const std::size_t pieceSize = std::min<std::size_t>(kTextPiece, length);
    const auto piece = std::make_unique_for_overwrite<char[]>(pieceSize);
    std::size_t total = 0;
    while (total < length) {
      const std::size_t size = std::min(pieceSize, length - total);
      std::size_t read = 0;
      err = end->ReadFull(piece.get(), size, deadline, read);
      total += read;
      if (err != 0) return Failed(Failure::kShortText, err, total);
      // The result can be ignored because the decryptor remembers its failure and Finish returns
      // it. Reading on also takes the rest of the announced text off the pipe.
      decryptor.Feed(piece.get(), size);
    }
    if (decryptor.Finish(plain) != 0) return Failed(Failure::kDecipher, 0, total);
    return {Failure::kNone, total};
  } catch (const std::bad_alloc&) {
    plain.clear();
    return Failed(Failure::kShortText, platform::kErrorNotEnoughMemory);
  }
}

void WriteErrorBlock(const char* sourceName, int line) {
  const std::string block = GetErrorText(sourceName, line);
  WriteLog("%s", block.c_str());
}

CipherFailure PrepareCipher(WinAES& aes) {
  // InitAES comes first, since GenSymKeyAES needs its provider and a successful InitAES drops any
  // earlier key.
  if (aes.InitAES() != 0) return CipherFailure::kInit;
  const std::string& passPhrase = config::GetSettings().pipePassPhrase;
  if (aes.GenSymKeyAES(passPhrase.data(), passPhrase.size()) != 0) return CipherFailure::kKey;
  return CipherFailure::kNone;
}

const std::string& CipherFailureMessage(CipherFailure failure) {
  return failure == CipherFailure::kInit ? WinAES::InitAESFailedMessage() : WinAES::GenSymKeyAESFailedMessage();
}

Endpoint::Endpoint(int ioTimeoutMs, int sendTimeoutMs) : m_ioTimeoutMs(ioTimeoutMs), m_sendTimeoutMs(sendTimeoutMs) {}
// Defined here, where PipeEnd is a complete type, because the unique_ptr must be able to delete
// it; the header only declares the class.
Endpoint::~Endpoint() = default;

bool Endpoint::IsConnected() const { return m_hPipe && m_hPipe->IsConnected(); }

void Endpoint::SetPeerUid(std::uint32_t uid) {
  // Stored even without a server end, in which case no access is granted here.
  m_peerUid = uid;
  if (!m_hPipe || !m_hPipe->IsServer()) return;
  if (const std::uint32_t err = m_hPipe->AllowPeer(uid)) WriteLog("Pipe security for uid %u failed [%u]", uid, err);
}

}  // namespace pipe_channel
