/*
 * Offers the enciphered pipe exchange with a polled connect: each Connect call looks once for a
 * client and returns 0 when one is there, a waiting code when the caller should call again, or an
 * error. Create opens the end and its key first; Send and Recv hand the wire work to pipe_channel.
 * Inner steps throw a NAMEDPIPEEXERR, which the public methods catch, log and turn into -1. The
 * event in m_overlap records that a connect wait has begun; a successful Send, a failed look or
 * Close clears it.
 */
#include "pipes/named_pipe_ex.h"

#include <cstdint>

#include "log/log.h"
#include "pipes/named_pipe_cm.h"
#include "pipes/pipe_channel.h"
#include "platform/base/error.h"
#include "platform/ipc/local_pipe.h"
#include "platform/sync/named_event.h"
#include "platform/text/codepage.h"

namespace {

constexpr const char* kSourceName = "namedpipeex";
constexpr const char* kConnectFunction = "NamedPipeEx::Connect";

// Log line numbers: each names the step.
enum Line : int {
  kLineOpen = 97, kLineNoPipe = 140, kLineEventExists = 151, kLineNotAtOnce = 158, kLineConnectFailed = 179,
  kLineRecv = 274, kLineSend = 363,
};

void WriteErrorBlock(int line) { pipe_channel::WriteErrorBlock(kSourceName, line); }

void WriteErrorString(int line, const std::string& text) {
  WriteLog("ERROR FILE[%s]LINE[%d]FUNC[%s] ErrorString[%s]", kSourceName, line, kConnectFunction, text.c_str());
}

}  // namespace

// Takes the defaults held by NamedPipeCM, so one test override shortens the waits of both
// transports.
NamedPipeEx::NamedPipeEx() : Endpoint(NamedPipeCM::DefaultIoTimeoutMs(), NamedPipeCM::DefaultSendTimeoutMs()) {}

// The four cipher codes log the cipher's own message and ignore `line`; every other code writes an
// error block, which reports the last error, so that must be set before the throw.
int NamedPipeEx::Failed(NAMEDPIPEEXERR code, int line) {
  switch (code) {
    case kInitAESFailed: WriteLog("%s", WinAES::InitAESFailedMessage().c_str()); break;
    case kGenKeyFailed: WriteLog("%s", WinAES::GenSymKeyAESFailedMessage().c_str()); break;
    case kEncryptFailed: WriteLog("%s", WinAES::EncryptAESFailedMessage().c_str()); break;
    case kDecryptFailed: WriteLog("%s", WinAES::DecryptAESFailedMessage().c_str()); break;
    default: WriteErrorBlock(line); break;
  }
  return -1;
}

NamedPipeEx::~NamedPipeEx() { Close(); }

int NamedPipeEx::Create(const std::string& name, int mode) {
  Close();
  try {
    OpenEnd(name, mode);
    PrepareCipher();
  } catch (NAMEDPIPEEXERR code) {
    return Failed(code, kLineOpen);
  }
  // Reached only when both steps succeeded; after a failure the earlier mode and name stay.
  m_mode = static_cast<std::int16_t>(mode);
  m_name = name;
  return 0;
}

void NamedPipeEx::OpenEnd(const std::string& name, int mode) {
  // An unknown mode gets the server directory here only so that the log line has a full name; the
  // last branch then refuses it.
  const std::string dir = mode == kClientMode ? platform::ClientPipeDir() : platform::ServerPipeDir();
  WriteLog("[%s] [Create PipeName : %s]", "NamedPipeEx::Create", platform::FullPipeName(dir, name).c_str());
  if (mode == kServerMode) {
    if (!platform::IsValidPipeName(dir, name)) {
      platform::SetLastError(platform::kErrorInvalidName);
      throw kOpenFailed;
    }
    if (platform::EnsurePipeDir(dir) != 0) throw kOpenFailed;
    // A one-instance end that has just been made is free at once: the wait for a free instance
    // that follows creation on other systems has nothing to wait for here.
    m_hPipe = platform::PipeEnd::OpenSingleServer(dir, name);
    if (!m_hPipe) throw kOpenFailed;
  } else if (mode == kClientMode) {
    m_hPipe = platform::PipeEnd::OpenClient(dir, name);
    if (!m_hPipe) throw kOpenFailed;
    // The end is already held in m_hPipe when this throws, and it stays open until Close or the
    // next Create.
    if (m_hPipe->PrepareForWaits() != 0) throw kReadModeFailed;
  } else {
    platform::SetLastError(platform::kErrorInvalidParameter);
    throw kOpenFailed;
  }
}

int NamedPipeEx::CreateFromConnection(platform::UniqueFd connection, int mode) {
  Close();
  if (mode != kServerMode && mode != kClientMode) return -1;
  m_hPipe = platform::PipeEnd::AdoptConnection(std::move(connection));
  try {
    if (m_hPipe->PrepareForWaits() != 0) throw kReadModeFailed;
    PrepareCipher();
  } catch (NAMEDPIPEEXERR) {
    // Unlike Create, this writes the error block for cipher failures too, whatever the code
    // caught.
    WriteErrorBlock(kLineOpen);
    return -1;
  }
  m_mode = static_cast<std::int16_t>(mode);
  return 0;
}

void NamedPipeEx::PrepareCipher() {
  switch (pipe_channel::PrepareCipher(m_aes)) {
    case pipe_channel::CipherFailure::kInit: throw kInitAESFailed;
    case pipe_channel::CipherFailure::kKey: throw kGenKeyFailed;
    case pipe_channel::CipherFailure::kNone: break;
  }
}

// Returns an error code, not -1. If a client comes before the third call, the calls return
// kErrorIoPending, kErrorPipeListening and 0.
std::uint32_t NamedPipeEx::Connect() {
  if (!m_hPipe) {
    WriteErrorString(kLineNoPipe, ANSI_TEXT(u8"파이프 핸들이 없습니다. (Pipe==NULL)"));
    return platform::kErrorInvalidHandle;
  }
  bool started = false;
  if (m_overlap.hEvent) {
    // Logged but not fatal: this is the usual path of every repeated poll, and the look for a
    // client still follows.
    WriteErrorString(kLineEventExists, ANSI_TEXT(u8"중복된 이벤트가 있습니다. (Event!=NULL)"));
  } else {
    WriteLog("[%s] [m_overlap.hEvent == NULL]", kConnectFunction);
    m_overlap = PipeOverlapped{};
    m_overlap.hEvent = platform::OpenNamedEvent(kConnectEventName);
    started = true;
  }
  std::uint32_t code = ConnectStep();
  // Only the call that began the wait reports it as pending; later calls pass the listening code
  // on unchanged.
  if (code == platform::kErrorPipeListening && started) code = platform::kErrorIoPending;
  // Written after every look, also when a client is connected, so this line alone does not mean a
  // failure.
  WriteLog("ERROR FILE[%s]LINE[%d]FUNC[%s] ErrorCode[%d]", kSourceName, kLineNotAtOnce, kConnectFunction,
           static_cast<int>(code));
  switch (code) {
    case platform::kErrorPipeConnected:
      WriteLog("[%s] [Connected[%d]]", kConnectFunction, static_cast<int>(code));
      // The event stays set here; the next successful Send clears it.
      return 0;
    case platform::kErrorPipeListening:
    case platform::kErrorIoPending:
      WriteLog("[%s] [Connect wait[%d]]", kConnectFunction, static_cast<int>(code));
      return code;
    default:
      platform::SetLastError(code);
      WriteErrorBlock(kLineConnectFailed);
      WriteLog("[%s] [!ERROR_PIPE_CONNECTED, !ERROR_IO_PENDING]", kConnectFunction);
      // Clearing the event makes the next Connect begin a new wait. The pipe end itself stays
      // open, whereas NamedPipeCM closes its end when Connect fails.
      CloseConnectEvent();
      return code;
  }
}

// One look for a client: 535 when one is connected (it opened the pipe before this look, as a
// client that comes between two polls always has), 536 while none has come, else the error.
std::uint32_t NamedPipeEx::ConnectStep() {
  // On a client end this code matches none of Connect's waiting cases, so it ends there as a
  // logged error.
  if (m_mode != kServerMode) return platform::kErrorInvalidFunction;
  const auto onRefused = [this](const platform::PipeEnd::PeerInfo& peer) {
    WriteLog("Pipe [%s] refused a client of another user: uid %u, pid %d", m_name.c_str(), peer.uid, peer.pid);
  };
  const std::uint32_t err = m_hPipe->TryAccept(m_peerUid, onRefused);
  // Success is turned into the connected code because Connect's switch tells its cases apart by
  // code, and 0 would fall into the error branch.
  return err == 0 ? platform::kErrorPipeConnected : err;
}

int NamedPipeEx::Send(const void* data, std::size_t length) {
  try {
    WriteLog("NamedPipeEx Send 1");
    // Without a key nothing is sent, and the failure is logged as one of enciphering.
    if (!m_aes.HasKey()) throw kEncryptFailed;
    pipe_channel::Steps steps;
    // The text's length is known before it is enciphered: the header is made first.
    steps.afterHeader = [](void*, std::size_t) {
      WriteLog("NamedPipeEx Send 2");
      WriteLog("NamedPipeEx Send 3");
      WriteLog("NamedPipeEx Send 4");
    };
    const std::uint8_t mark = m_mode == kServerMode ? pipe_channel::kServerMark : pipe_channel::kClientMark;
    // A client that does not take its request within the limit fails the exchange.
    const pipe_channel::Outcome sent =
        pipe_channel::Send(m_hPipe.get(), m_aes, mark, data, length, platform::Deadline(m_sendTimeoutMs), steps);
    // Kept apart from the other failures so that Failed logs the cipher's message; the rest become
    // kWriteFailed and get an error block.
    if (sent.failure == pipe_channel::Failure::kEncipher) throw kEncryptFailed;
    if (sent.failure != pipe_channel::Failure::kNone) throw kWriteFailed;
    // Flushing has no meaning on a socket: the bytes are with the peer's socket already.
    WriteLog("NamedPipeEx Send 5");
    WriteLog("NamedPipeEx Send 6");
  } catch (NAMEDPIPEEXERR code) {
    return Failed(code, kLineSend);
  }
  // After a request has gone out the connect wait is over, so a later Connect starts afresh with a
  // pending code. A failed Send leaves the event as it was.
  CloseConnectEvent();
  return 0;
}

int NamedPipeEx::Recv(std::string& out) {
  try {
    pipe_channel::Steps steps;
    steps.afterHeader = [](void*, std::size_t got) { WriteLog("Pipe Recv Size = %d", static_cast<int>(got)); };
    std::string plain;
    switch (pipe_channel::Receive(m_hPipe.get(), m_aes, platform::Deadline(m_ioTimeoutMs), plain, steps).failure) {
      case pipe_channel::Failure::kNone: break;
      case pipe_channel::Failure::kDecipher: throw kDecryptFailed;
      case pipe_channel::Failure::kBadHeader:
      // A wrong header and an announced length over the limit share one code; both are logged as
      // an error block under kLineRecv, as failed reads are.
      case pipe_channel::Failure::kTooLong: throw kBadHeader;
      default: throw kReadFailed;
    }
    // Appends, so with "ab" in `out` and a message "cd" the caller gets "abcd". The text is first
    // received into a local string, which leaves `out` untouched on failure.
    out.append(plain);
  } catch (NAMEDPIPEEXERR code) {
    return Failed(code, kLineRecv);
  }
  return 0;
}

void NamedPipeEx::CloseConnectEvent() { m_overlap = PipeOverlapped{}; }

void NamedPipeEx::Close() {
  m_hPipe.reset();  // shuts the connection down and, with the last end, removes the socket file
  // Without this, a Connect after the next Create would take the old event for a wait already
  // begun and report listening in place of pending.
  CloseConnectEvent();
}
