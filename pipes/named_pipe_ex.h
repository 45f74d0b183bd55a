// NamedPipeEx: the one-instance pipe transport of the signing agents.
//
// The wire format, the cipher (WinAES under the PipePassPhrase setting) and the peer check of the
// server end are those of NamedPipeCM (pipes/named_pipe_cm.h). What differs:
//   - one instance: while a NamedPipeEx server end of a name lives, no other server end of that
//     name can be made in this process (Create fails; 231 in its error block), and it cannot be
//     made while another server end of the name lives;
//   - Connect never waits: it takes a client that has opened the pipe (0), or answers 997 (the
//     connect has just been started) or 536 (still listening) so that the caller polls again;
//     6 when there is no pipe. The first Connect that finds no connect event makes one, the
//     process-wide named event "OrvixBlockchainPKI" (nothing waits on it); it goes with a
//     Connect that fails, the first successful Send, Close or destruction;
//   - Recv appends the whole deciphered message, zero bytes included, to the caller's string;
//   - each operation catches its own failure codes (NAMEDPIPEEXERR) and logs them under the
//     source name "namedpipeex".
//
// Recv waits at most IoTimeoutMs (default 10 minutes) and Send at most SendTimeoutMs (default 30 s:
// a request the client does not take would hold its memory in the service as long as the wait),
// as NamedPipeCM's; both end when the calling thread's cancel watch fires (platform/cancel.h). A
// header that announces more than pipe_channel::MaxTextLength() text bytes fails Recv before
// anything is read or allocated. The wire is pipes/pipe_channel.h, shared with NamedPipeCM.
//
// One object belongs to one agent and is used from that agent's thread; there is no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pipes/pipe_channel.h"
#include "platform/base/fd.h"

namespace platform {
class Event;
class PipeEnd;
}  // namespace platform

// The overlapped-I/O record of Connect: its event is none when no connect event exists.
struct PipeOverlapped {
  std::uint32_t Internal = 0;
  std::uint32_t InternalHigh = 0;
  std::uint32_t Offset = 0;
  std::uint32_t OffsetHigh = 0;
  std::shared_ptr<platform::Event> hEvent;
};

class NamedPipeEx : public pipe_channel::Endpoint {
 public:
  static constexpr std::int16_t kServerMode = 1;
  static constexpr std::int16_t kClientMode = 2;
  static constexpr const char* kConnectEventName = "OrvixBlockchainPKI";

  // The internal failure codes; they never leave an operation.
  enum NAMEDPIPEEXERR : int {
    kReadFailed = 1,     // a read failed, or fewer text bytes than announced arrived
    kWriteFailed = 2,    // the write failed or was short
    kBadHeader = 3,      // invalid header (or a text longer than the limit)
    kInitAESFailed = 4,
    kGenKeyFailed = 5,
    kEncryptFailed = 6,
    kDecryptFailed = 7,
    kOpenFailed = 8,     // creating or opening the pipe end failed
    kReadModeFailed = 9  // preparing the client end for its waits failed
  };

  NamedPipeEx();
  // Disconnects and closes the pipe, closes the connect event, releases the cipher.
  ~NamedPipeEx();

  // Opens one end of the pipe `name` and prepares its cipher: mode 1 the (one) server end in the
  // PipeDir setting, mode 2 a client end in $QUILLON_PIPE_DIR (else the setting). 0 or -1.
  int Create(const std::string& name, int mode);

  // Takes an already connected descriptor (one end of a socket pair) as a connected end of the
  // given mode and prepares the cipher, as Create does. For tests and fuzzing.
  int CreateFromConnection(platform::UniqueFd connection, int mode);

  // Server end: 0 when a client is connected, 6 without a pipe, 997 or 536 while no client has
  // come (call again later), any other value the error of a failed connect. Never waits.
  std::uint32_t Connect();

  // Enciphers `length` bytes and writes them as one message: 0 or -1.
  int Send(const void* data, std::size_t length);

  // Reads one message and appends its plaintext, every byte of it, to `out`: 0 or -1 (then `out`
  // keeps what it had).
  int Recv(std::string& out);

  // Disconnects and closes the pipe and closes the connect event (the handle is 0 afterwards; the
  // object stays, with its cipher and name). Safe to repeat.
  void Close();

  bool HasConnectEvent() const { return static_cast<bool>(m_overlap.hEvent); }

  int GetMode() const { return m_mode; }
  const std::string& GetName() const { return m_name; }

 private:
  void OpenEnd(const std::string& name, int mode);
  void PrepareCipher();
  std::uint32_t ConnectStep();
  void CloseConnectEvent();
  // Logs a caught failure code: the cipher's line, or the error block with `line`.
  static int Failed(NAMEDPIPEEXERR code, int line);

  PipeOverlapped m_overlap;
  std::int16_t m_mode = 0;  // 1 server end, 2 client end, 0 before Create
  std::string m_name;       // the name given to Create, once it succeeded
};
