// NamedPipeCM: the simple, blocking pipe transport between the service and an agent program.
//
// A pipe is a local stream socket "<pipe dir>/<name>" (platform/local_pipe.h). The service creates
// the server end (mode 1), starts the agent program with the name as its command line and waits in
// Connect until the program opens the client end (mode 2). Then each exchange is one Send and one
// Recv. One message on the wire, in each direction:
//
//   byte 0     sender mark: 9 from a server end, 8 from a client end
//   byte 1     format mark: 5
//   bytes 2-5  text length, unsigned, most significant byte first
//   then       the text: WinAES base64 of the message, without a terminator
//
// Both ends derive their key from the PipePassPhrase setting (default empty).
//
// Waits are bounded and cancellable: Connect gives up after ConnectTimeoutMs (default 60 s), a
// Recv after IoTimeoutMs (default 10 min, for agents that wait on their user), a Send after
// SendTimeoutMs (default 30 s: an agent reads its request before it works on it, and a request
// it does not take would hold its memory in the service for as long as the wait), and every
// wait also ends when the calling thread's cancel watch fires (platform/cancel.h: the page closed
// its connection or the service stops). A wait that ends so fails like a broken pipe and logs the
// step's error block with code 258 (time-out) or 995 (cancelled). A Recv whose header announces
// more than MaxTextLength() text bytes fails without reading or allocating the text. Send enciphers
// and writes the text in pieces, and Recv deciphers it as it arrives (pipes/pipe_channel.h): a
// message is never held enciphered as a whole.
//
// The server end accepts only a peer running as the service's own user or as the user set with
// SetPeerUid (the user the agent program was started as); any other peer is refused and logged,
// and Connect waits on for the right one. Several server ends of one name share it: each Connect
// takes the next client that opens the name.
//
// Create, Connect, Send and Recv return 0 for success and -1 for failure, and log every failure
// (error blocks with the source name "namedpipecm"). One object belongs to one agent and is used
// from one thread; there is no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pipes/pipe_channel.h"
#include "pipes/win_aes.h"
#include "platform/base/fd.h"
#include "platform/base/scoped_override.h"

namespace platform {
class PipeEnd;
}

class NamedPipeCM : public pipe_channel::Endpoint {
 public:
  static constexpr int kServerMode = 1;
  static constexpr int kClientMode = 2;
  static constexpr std::uint8_t kServerMark = pipe_channel::kServerMark;
  static constexpr std::uint8_t kClientMark = pipe_channel::kClientMark;
  static constexpr std::uint8_t kFormatMark = pipe_channel::kFormatMark;
  static constexpr std::size_t kHeaderSize = pipe_channel::kHeaderSize;
  // Larger announced texts end the exchange (pipe_channel::MaxTextLength: the text of the largest
  // page message, with room for an answer's own members).
  static std::uint32_t MaxTextLength();
  static constexpr int kDefaultConnectTimeoutMs = 60 * 1000;
  static constexpr int kDefaultIoTimeoutMs = 10 * 60 * 1000;
  static constexpr int kDefaultSendTimeoutMs = 30 * 1000;

  NamedPipeCM();
  // Releases the received text and the cipher, and closes whatever end is still open.
  ~NamedPipeCM();

  // Opens one end of the pipe `name` and prepares its cipher. Mode 1 (server end): creates and
  // listens on "<PipeDir setting>/<name>" (creating the pipe dir when missing); a client that
  // opens the name before Connect is taken by Connect at once. Mode 2 (client end): opens
  // "<$QUILLON_PIPE_DIR, else the PipeDir setting>/<name>". Names with '/' or "..", empty names
  // and names too long for a socket path are refused (123, invalid name). On failure an opened
  // end stays open until Close or destruction.
  int Create(const std::string& name, int mode);

  // Takes an already connected descriptor (one end of a socket pair) as a connected end of the
  // given mode and prepares the cipher, as Create does. For tests and fuzzing.
  int CreateFromConnection(platform::UniqueFd connection, int mode);

  // Server end: waits for the client end (bounded, cancellable, see above). Returns 0 at once when
  // a client is already connected. On failure the end is closed (IsOpen() turns false).
  int Connect();

  // Enciphers `length` bytes and writes them as one message (all of it, or -1).
  int Send(const void* data, std::size_t length);

  // Reads one message, deciphers it and keeps its text (up to its first zero byte) for
  // GetRecvData(). A failed Recv leaves no text. A peer that sends only part of a message, a wrong
  // header, a text that does not decipher, or an announced length over MaxTextLength() ends the
  // exchange with -1; the owner then closes the pipe.
  int Recv();

  // Forgets the received text.
  void ClearRecvData();

  // The last received text; nullptr when there is none (before Recv, after ClearRecvData).
  const char* GetRecvData() const { return m_recvData ? m_recvData->c_str() : nullptr; }

  // Hands over the last received text (GetRecvData's, without a copy) and forgets it; empty when
  // there is none.
  std::string TakeRecvData() {
    std::string text = m_recvData ? std::move(*m_recvData) : std::string();
    m_recvData.reset();
    return text;
  }

  // Server end: shuts down and closes the connected client (as DisconnectNamedPipe does); the end
  // keeps listening and a later Connect takes the next client. Client end: same as Close.
  void Disconnect();

  // Disconnects and closes the end (DisconnectNamedPipe + CloseHandle): afterwards IsOpen() is
  // false. The name's socket file goes with the last server end of that name. Safe to repeat.
  void Close();

  // IsConnected: server end after Connect; client end after Create.

  // Limit of Connect's wait in milliseconds; -1 means no limit (the cancel watch still applies).
  void SetConnectTimeoutMs(int ms) { m_connectTimeoutMs = ms; }

  // The limits that objects created from now on start with, process-wide (tests of the code that
  // owns the pipes shorten them this way). Thread-safe.
  // The send limit follows: never longer than ioMs.
  static void SetDefaultTimeoutsForTesting(int connectMs, int ioMs);
  static void SetDefaultConnectTimeoutForTesting(int connectMs);
  static void SetDefaultSendTimeoutForTesting(int sendMs);
  // The limits objects created now start with (NamedPipeEx takes the same).
  static int DefaultConnectTimeoutMs();
  static int DefaultIoTimeoutMs();
  static int DefaultSendTimeoutMs();

  int GetMode() const { return m_mode; }
  const std::string& GetName() const { return m_name; }

  // The wire format, shared with NamedPipeEx: one message is the header (sender mark, format
  // mark, text length most significant byte first) followed by the text.
  static std::string FrameMessage(std::uint8_t senderMark, const std::string& text);
  // Whether a header is valid (sender mark 8 or 9, format mark 5); sets the announced length.
  static bool ParseHeader(const unsigned char (&header)[kHeaderSize], std::uint32_t& textLength);

 private:
  int Fail(int line);
  int PrepareCipher();

  std::optional<std::string> m_recvData;  // the last received text, when any
  int m_mode = 0;                         // 1 server end, 2 client end, 0 before Create
  std::string m_name;                     // the name given to Create, once it succeeded
  int m_connectTimeoutMs;
};

// The connect or the send limit that pipe objects created in a scope start with (both transports'
// send limit), set back at the scope's end.
class ScopedPipeConnectLimitForTesting : platform::ScopedOverride<int> {
 public:
  explicit ScopedPipeConnectLimitForTesting(int ms)
      : ScopedOverride(NamedPipeCM::SetDefaultConnectTimeoutForTesting, NamedPipeCM::DefaultConnectTimeoutMs(), ms) {}
};
class ScopedPipeSendLimitForTesting : platform::ScopedOverride<int> {
 public:
  explicit ScopedPipeSendLimitForTesting(int ms)
      : ScopedOverride(NamedPipeCM::SetDefaultSendTimeoutForTesting, NamedPipeCM::DefaultSendTimeoutMs(), ms) {}
};
