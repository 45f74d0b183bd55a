/*
 * Carries single enciphered messages between the two ends of a local pipe, blocking up to a limit.
 * Create or CreateFromConnection opens an end and derives its key; a server end made by Create
 * then needs Connect before Send and Recv can reach a client. Send enciphers the whole text before
 * writing, and Recv reads a whole text before deciphering it into m_recvData. Failing steps store
 * an error code and log under a number that tells the step, while cipher failures log the cipher's
 * own message. Limits are copied from process-wide defaults at construction.
 */
#include "pipes/named_pipe_cm.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "config/settings.h"
#include "log/log.h"
#include "platform/base/error.h"
#include "platform/ipc/local_pipe.h"

namespace {

constexpr const char* kSourceName = "namedpipecm";

// Error-block lines: each names the failing step.
constexpr int kLineCreateServer = 53;
constexpr int kLineOpenClient = 79;
constexpr int kLineClientMode = 103;
constexpr int kLineConnect = 144;
constexpr int kLineShortHeader = 179;
constexpr int kLineBadHeader = 196;
constexpr int kLineShortText = 220;
constexpr int kLineWriteFailed = 302;
constexpr int kLineShortWrite = 324;

// The block is passed as an argument to "%s", so a percent sign inside it is not taken as a
// format.
void WriteErrorBlock(int line) {
  const std::string block = GetErrorText(kSourceName, line);
  WriteLog("%s", block.c_str());
}

// Atomic because a test may change them while other threads construct pipe objects. Objects that
// already exist keep the values they copied.
std::atomic<int> g_defaultConnectTimeoutMs{NamedPipeCM::kDefaultConnectTimeoutMs};
std::atomic<int> g_defaultIoTimeoutMs{NamedPipeCM::kDefaultIoTimeoutMs};
std::atomic<int> g_defaultSendTimeoutMs{NamedPipeCM::kDefaultSendTimeoutMs};

}  // namespace

// The length goes out most significant byte first: 300 is 0x12C, so bytes 2 to 5 are 0, 0, 1, 44.
// The text must be shorter than 4 GiB, since the cast keeps only 32 bits; Send checks this before
// it frames.
std::string NamedPipeCM::FrameMessage(std::uint8_t senderMark, const std::string& text) {
  const auto textLength = static_cast<std::uint32_t>(text.size());
  std::string message;
  message.reserve(kHeaderSize + text.size());
  message += static_cast<char>(senderMark);
  message += static_cast<char>(kFormatMark);
  for (int shift = 24; shift >= 0; shift -= 8) message += static_cast<char>((textLength >> shift) & 0xFF);
  message += text;
  return message;
}

bool NamedPipeCM::ParseHeader(const unsigned char (&header)[kHeaderSize], std::uint32_t& textLength) {
  // Each byte is widened before its shift, because a byte of 128 or more shifted by 24 would not
  // fit a signed int. The length is set even when the marks are wrong, so use it only after a true
  // result.
  textLength = (std::uint32_t{header[2]} << 24) | (std::uint32_t{header[3]} << 16) | (std::uint32_t{header[4]} << 8) |
               header[5];
  return (header[0] == kClientMark || header[0] == kServerMark) && header[1] == kFormatMark;
}

NamedPipeCM::NamedPipeCM()
    : m_connectTimeoutMs(g_defaultConnectTimeoutMs.load()),
      m_ioTimeoutMs(g_defaultIoTimeoutMs.load()),
      m_sendTimeoutMs(g_defaultSendTimeoutMs.load()) {}
NamedPipeCM::~NamedPipeCM() = default;

void NamedPipeCM::SetDefaultTimeoutsForTesting(int connectMs, int ioMs) {
  g_defaultConnectTimeoutMs = connectMs;
  g_defaultIoTimeoutMs = ioMs;
  // The send limit is the smaller of ioMs and its default: 5000 gives 5000, 60000 gives 30000. A
  // negative ioMs means no limit for reads, and min would pass that on to sends, so sends get
  // their default instead.
  g_defaultSendTimeoutMs = ioMs < 0 ? kDefaultSendTimeoutMs : std::min(ioMs, kDefaultSendTimeoutMs);
}

void NamedPipeCM::SetDefaultSendTimeoutForTesting(int sendMs) { g_defaultSendTimeoutMs = sendMs; }

// Returns -1 so that a caller can log and leave in one statement. The last error has to be set
// before the call.
int NamedPipeCM::Fail(int line) {
  WriteErrorBlock(line);
  return -1;
}

int NamedPipeCM::Create(const std::string& name, int mode) {
  Close();
  if (mode == kServerMode) {
    const std::string dir = platform::ServerPipeDir();
    // Checked before the directory is made, so a refused name creates nothing.
    if (!platform::IsValidPipeName(dir, name)) {
      platform::SetLastError(platform::kErrorInvalidName);
      return Fail(kLineCreateServer);
    }
    if (platform::EnsurePipeDir(dir) != 0) return Fail(kLineCreateServer);
    m_hPipe = platform::PipeEnd::OpenServer(dir, name);
    if (!m_hPipe) return Fail(kLineCreateServer);
  } else if (mode == kClientMode) {
    m_hPipe = platform::PipeEnd::OpenClient(platform::ClientPipeDir(), name);
    if (!m_hPipe) return Fail(kLineOpenClient);
    if (m_hPipe->PrepareForWaits() != 0) return Fail(kLineClientMode);
  } else {
    platform::SetLastError(platform::kErrorInvalidParameter);
    return Fail(kLineCreateServer);
  }
  // PrepareCipher has logged its own message, so no error block follows. Mode and name are stored
  // only after it succeeds; until then those of an earlier Create remain.
  if (PrepareCipher() != 0) return -1;
  m_mode = mode;
  m_name = name;
  return 0;
}

int NamedPipeCM::CreateFromConnection(platform::UniqueFd connection, int mode) {
  Close();
  if (mode != kServerMode && mode != kClientMode) {
    platform::SetLastError(platform::kErrorInvalidParameter);
    return Fail(kLineOpenClient);
  }
  m_hPipe = platform::PipeEnd::AdoptConnection(std::move(connection));
  if (m_hPipe->PrepareForWaits() != 0) return Fail(kLineClientMode);
  if (PrepareCipher() != 0) return -1;
  m_mode = mode;
  return 0;
}

int NamedPipeCM::PrepareCipher() {
  if (m_aes.InitAES() != 0) {
    WriteLog("%s", WinAES::InitAESFailedMessage().c_str());
    return -1;
  }
  const std::string& passPhrase = config::GetSettings().pipePassPhrase;
  if (m_aes.GenSymKeyAES(passPhrase.data(), passPhrase.size()) != 0) {
    WriteLog("%s", WinAES::GenSymKeyAESFailedMessage().c_str());
    return -1;
  }
  return 0;
}

int NamedPipeCM::Connect() {
  if (!m_hPipe || m_mode != kServerMode) {
    // A client end, or one whose Create never succeeded, gives the invalid function code; no end
    // at all gives invalid handle.
    platform::SetLastError(m_hPipe ? platform::kErrorInvalidFunction : platform::kErrorInvalidHandle);
    WriteErrorBlock(kLineConnect);
    Close();
    return -1;
  }
  const platform::Deadline deadline(m_connectTimeoutMs);
  const auto onRefused = [this](const platform::PipeEnd::PeerInfo& peer) {
    WriteLog("Pipe [%s] refused a client of another user: uid %u, pid %d", m_name.c_str(), peer.uid, peer.pid);
  };
  if (const std::uint32_t err = m_hPipe->Accept(m_peerUid, deadline, onRefused)) {
    platform::SetLastError(err);
    WriteErrorBlock(kLineConnect);
    Close();
    return -1;
  }
  return 0;
}

int NamedPipeCM::Send(const void* data, std::size_t length) {
  WriteLog("START Send pipe");
  std::string text;
  // The header has four bytes for the length, so a longer text is refused here, before anything is
  // written.
  if (m_aes.EncryptAES(data, length, text) != 0 || text.size() > UINT32_MAX) {
    WriteLog("%s", WinAES::EncryptAESFailedMessage().c_str());
    return -1;
  }
  // The header, then the text where it lies: a framed copy of a large text would double what the
  // request holds while the agent reads it.
  const std::string header = FrameMessage(m_mode == kServerMode ? kServerMark : kClientMark, std::string());
  char* lengthBytes = const_cast<char*>(header.data()) + 2;
  const auto textLength = static_cast<std::uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) lengthBytes[i] = static_cast<char>((textLength >> (24 - 8 * i)) & 0xFF);

  WriteLog("START WriteFile pipe");
  if (!m_hPipe) {
    platform::SetLastError(platform::kErrorInvalidHandle);
    return Fail(kLineWriteFailed);
  }
  // An agent that does not take its request within the limit fails the exchange.
  const platform::Deadline deadline(m_sendTimeoutMs);
  // Counts header and text bytes together, and one deadline covers both writes. If all 6 header
  // bytes go out and the text then fails at once, written is 6 and the failure is logged as a
  // short write; only a failure with nothing sent counts as a failed write.
  std::size_t written = 0;
  std::uint32_t err = m_hPipe->WriteFull(header.data(), header.size(), deadline, written);
  if (err == 0) {
    std::size_t textWritten = 0;
    err = m_hPipe->WriteFull(text.data(), text.size(), deadline, textWritten);
    written += textWritten;
  }
  if (err != 0) {
    platform::SetLastError(err);
    return Fail(written == 0 ? kLineWriteFailed : kLineShortWrite);
  }
  WriteLog("START WriteFile end");
  return 0;
}

int NamedPipeCM::Recv() {
  // Cleared first, so no failure below can leave the previous message to be taken for a new one.
  ClearRecvData();
  const platform::Deadline deadline(m_ioTimeoutMs);
  unsigned char header[kHeaderSize] = {};
  std::size_t got = 0;
  // Preset so that a closed end takes the same failure path as a broken read, with a size of 0
  // logged.
  std::uint32_t err = platform::kErrorInvalidHandle;
  if (m_hPipe) err = m_hPipe->ReadFull(header, sizeof header, deadline, got);
  WriteLog("Pipe Recv Size = %d", static_cast<int>(got));
  if (err != 0) {
    platform::SetLastError(err);
    return Fail(kLineShortHeader);
  }
  std::uint32_t length = 0;
  if (!ParseHeader(header, length)) {
    platform::SetLastError(platform::kErrorInvalidData);
    return Fail(kLineBadHeader);
  }
  // The peer chooses this number, up to 4294967295, so the check has to stay ahead of ReadString.
  if (length > kMaxTextLength) {
    WriteLog("Pipe Recv text length %u is over the limit %u", length, kMaxTextLength);
    platform::SetLastError(platform::kErrorNotEnoughMemory);
    return Fail(kLineBadHeader);
  }
  std::string text;
  std::size_t total = 0;
  if (const std::uint32_t textErr = m_hPipe->ReadString(length, deadline, text, total)) {
    WriteLog("error dwBytes = %d\n", static_cast<int>(total));
    platform::SetLastError(textErr);
    return Fail(kLineShortText);
  }

  std::string plain;
  if (m_aes.DecryptAES(text.data(), text.size(), plain) != 0) {
    WriteLog("%s", WinAES::DecryptAESFailedMessage().c_str());
    return -1;
  }
  plain.resize(std::strlen(plain.c_str()));  // the text ends at its first zero byte
  // An empty message still sets m_recvData, so GetRecvData gives "" for it and nullptr only when
  // there is no message.
  m_recvData = std::move(plain);
  return 0;
}

void NamedPipeCM::ClearRecvData() { m_recvData.reset(); }

void NamedPipeCM::Disconnect() {
  // A server end keeps m_hPipe, which is what lets Connect be called again without a new Create.
  if (m_hPipe && m_mode == kServerMode) {
    m_hPipe->Disconnect();
  } else {
    Close();
  }
}

// Only the end goes: mode, name, key and received text stay, so an answer can still be read after
// closing.
void NamedPipeCM::Close() { m_hPipe.reset(); }

bool NamedPipeCM::IsOpen() const { return static_cast<bool>(m_hPipe); }

bool NamedPipeCM::IsConnected() const { return m_hPipe && m_hPipe->IsConnected(); }
