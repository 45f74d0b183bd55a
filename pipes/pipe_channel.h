// The wire under both pipe transports (NamedPipeCM, NamedPipeEx): one message is a 6-byte header
// (sender mark, format mark, text length most significant byte first) and the WinAES base64 text.
//
// Send enciphers and writes the text a piece at a time behind a header whose length is known in
// advance, so that no enciphered copy of the whole message is ever held; Receive reads the text in
// pieces and deciphers each as it arrives, so that only the plain text grows. Both are bounded by
// the caller's deadline and end when the thread's cancel watch fires (platform/cancel.h).
//
// The channel logs nothing but the over-long header line shared by both transports; it reports
// how a step failed (with the system code as the thread's last error), and each transport writes
// its own lines for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pipes/win_aes.h"
#include "platform/base/deadline.h"

namespace platform {
class PipeEnd;
}

namespace pipe_channel {

inline constexpr std::uint8_t kServerMark = 9;
inline constexpr std::uint8_t kClientMark = 8;
inline constexpr std::uint8_t kFormatMark = 5;
inline constexpr std::size_t kHeaderSize = 6;

// The longest text a message may announce: that of the largest page message (the MaxMessageBytes
// setting) with room for the members an answer adds to it. Longer ones end the exchange before
// anything of the text is read.
std::uint32_t MaxTextLength();

// One message's header for a text of `textLength` bytes, and one's reading (false for a sender
// mark other than 8 or 9 or a format mark other than 5; `textLength` is set either way).
std::string Header(std::uint8_t senderMark, std::uint32_t textLength);
bool ParseHeader(const unsigned char (&header)[kHeaderSize], std::uint32_t& textLength);

enum class Failure {
  kNone,
  kNoPipe,       // no open end
  kEncipher,     // the message could not be enciphered (or is too long for a header)
  kWrite,        // the write failed, timed out or was cancelled
  kShortHeader,  // fewer than 6 header bytes arrived
  kBadHeader,    // wrong marks
  kTooLong,      // the header announced more than MaxTextLength()
  kShortText,    // fewer text bytes than announced arrived
  kDecipher,     // the text did not decode or decipher
};

struct Outcome {
  Failure failure = Failure::kNone;
  std::size_t count = 0;  // bytes written (Send) or text bytes read (Receive)
};

// Hooks for the transports' step lines: after the header is made (Send) or read (Receive).
struct Steps {
  void (*afterHeader)(void* context, std::size_t headerBytes) = nullptr;
  void* context = nullptr;
  void After(std::size_t headerBytes) const {
    if (afterHeader != nullptr) afterHeader(context, headerBytes);
  }
};

// Enciphers `length` bytes with `aes` and writes them as one message with `senderMark`.
Outcome Send(platform::PipeEnd* end, WinAES& aes, std::uint8_t senderMark, const void* data, std::size_t length,
             const platform::Deadline& deadline, const Steps& steps = {});

// Reads one message and deciphers it into `plain` (every byte; empty on failure).
Outcome Receive(platform::PipeEnd* end, WinAES& aes, const platform::Deadline& deadline, std::string& plain,
                const Steps& steps = {});

// Logs the error block of the system's last error for step `line` of the transport `sourceName`.
void WriteErrorBlock(const char* sourceName, int line);

// Which step of preparing a pipe's cipher failed.
enum class CipherFailure { kNone, kInit, kKey };
// InitAES and GenSymKeyAES with the PipePassPhrase setting. Logs nothing.
CipherFailure PrepareCipher(WinAES& aes);
// The line a failed preparation writes.
const std::string& CipherFailureMessage(CipherFailure failure);

// What both transports hold of one pipe end: the end, its cipher, the peer it accepts and the
// limits of its waits. Not copyable; used from one thread.
class Endpoint {
 public:
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Whether the object holds an open end ("the pipe handle is not 0").
  bool IsOpen() const { return static_cast<bool>(m_hPipe); }
  bool IsConnected() const;

  // The user, besides the service's own, whose programs may connect to this server end. Call
  // before connecting (typically with the uid the agent program was started as). Where the
  // system guards the pipe itself (Windows' security descriptor), that user is let in at once;
  // a failure to do so is logged.
  void SetPeerUid(std::uint32_t uid);
  // Limit of each Send and Recv in milliseconds; -1: no limit (the cancel watch still applies).
  // SetSendTimeoutMs then changes Send's alone.
  void SetIoTimeoutMs(int ms) { m_ioTimeoutMs = m_sendTimeoutMs = ms; }
  void SetSendTimeoutMs(int ms) { m_sendTimeoutMs = ms; }

 protected:
  Endpoint(int ioTimeoutMs, int sendTimeoutMs);
  ~Endpoint();

  std::unique_ptr<platform::PipeEnd> m_hPipe;  // the open end; none when 0
  WinAES m_aes;
  std::optional<std::uint32_t> m_peerUid;
  int m_ioTimeoutMs;
  int m_sendTimeoutMs;
};

}  // namespace pipe_channel
