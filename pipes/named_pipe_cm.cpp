#include "pipes/named_pipe_cm.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "log/log.h"
#include "pipes/pipe_channel.h"
#include "platform/base/error.h"
#include "platform/ipc/local_pipe.h"

namespace {

constexpr const char* kSourceName = "namedpipecm";

// Error-block lines: each names the failing step.
enum Line : int {
  kLineCreateServer = 53, kLineOpenClient = 79, kLineClientMode = 103, kLineConnect = 144, kLineShortHeader = 179,
  kLineBadHeader = 196, kLineShortText = 220, kLineWriteFailed = 302, kLineShortWrite = 324,
};

void WriteErrorBlock(int line) { pipe_channel::WriteErrorBlock(kSourceName, line); }

std::atomic<int> g_defaultConnectTimeoutMs{NamedPipeCM::kDefaultConnectTimeoutMs};
std::atomic<int> g_defaultIoTimeoutMs{NamedPipeCM::kDefaultIoTimeoutMs};
std::atomic<int> g_defaultSendTimeoutMs{NamedPipeCM::kDefaultSendTimeoutMs};

}  // namespace

std::string NamedPipeCM::FrameMessage(std::uint8_t senderMark, const std::string& text) {
  return pipe_channel::Header(senderMark, static_cast<std::uint32_t>(text.size())) + text;
}

bool NamedPipeCM::ParseHeader(const unsigned char (&header)[kHeaderSize], std::uint32_t& textLength) {
  return pipe_channel::ParseHeader(header, textLength);
}

std::uint32_t NamedPipeCM::MaxTextLength() { return pipe_channel::MaxTextLength(); }

int NamedPipeCM::DefaultConnectTimeoutMs() { return g_defaultConnectTimeoutMs.load(); }
int NamedPipeCM::DefaultIoTimeoutMs() { return g_defaultIoTimeoutMs.load(); }
int NamedPipeCM::DefaultSendTimeoutMs() { return g_defaultSendTimeoutMs.load(); }

NamedPipeCM::NamedPipeCM()
    : Endpoint(g_defaultIoTimeoutMs.load(), g_defaultSendTimeoutMs.load()),
      m_connectTimeoutMs(g_defaultConnectTimeoutMs.load()) {}
NamedPipeCM::~NamedPipeCM() = default;

void NamedPipeCM::SetDefaultTimeoutsForTesting(int connectMs, int ioMs) {
  g_defaultConnectTimeoutMs = connectMs;
  g_defaultIoTimeoutMs = ioMs;
  g_defaultSendTimeoutMs = ioMs < 0 ? kDefaultSendTimeoutMs : std::min(ioMs, kDefaultSendTimeoutMs);
}

void NamedPipeCM::SetDefaultConnectTimeoutForTesting(int connectMs) { g_defaultConnectTimeoutMs = connectMs; }

void NamedPipeCM::SetDefaultSendTimeoutForTesting(int sendMs) { g_defaultSendTimeoutMs = sendMs; }

int NamedPipeCM::Fail(int line) {
  WriteErrorBlock(line);
  return -1;
}

int NamedPipeCM::Create(const std::string& name, int mode) {
  Close();
  if (mode == kServerMode) {
    const std::string dir = platform::ServerPipeDir();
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
  const pipe_channel::CipherFailure failure = pipe_channel::PrepareCipher(m_aes);
  if (failure == pipe_channel::CipherFailure::kNone) return 0;
  WriteLog("%s", pipe_channel::CipherFailureMessage(failure).c_str());
  return -1;
}

int NamedPipeCM::Connect() {
  if (!m_hPipe || m_mode != kServerMode) {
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
  if (!m_aes.HasKey()) {
    WriteLog("%s", WinAES::EncryptAESFailedMessage().c_str());
    return -1;
  }
  pipe_channel::Steps steps;
  steps.afterHeader = [](void*, std::size_t) { WriteLog("START WriteFile pipe"); };
  // An agent that does not take its request within the limit fails the exchange.
  const platform::Deadline deadline(m_sendTimeoutMs);
  const pipe_channel::Outcome sent = pipe_channel::Send(m_hPipe.get(), m_aes, m_mode == kServerMode ? kServerMark : kClientMark,
                                                        data, length, deadline, steps);
  switch (sent.failure) {
    case pipe_channel::Failure::kNone: break;
    case pipe_channel::Failure::kEncipher:
      WriteLog("%s", WinAES::EncryptAESFailedMessage().c_str());
      return -1;
    default: return Fail(sent.count == 0 ? kLineWriteFailed : kLineShortWrite);
  }
  WriteLog("START WriteFile end");
  return 0;
}

int NamedPipeCM::Recv() {
  ClearRecvData();
  pipe_channel::Steps steps;
  steps.afterHeader = [](void*, std::size_t got) { WriteLog("Pipe Recv Size = %d", static_cast<int>(got)); };
  std::string plain;
  const pipe_channel::Outcome got = pipe_channel::Receive(m_hPipe.get(), m_aes, platform::Deadline(m_ioTimeoutMs), plain, steps);
  switch (got.failure) {
    case pipe_channel::Failure::kNone: break;
    case pipe_channel::Failure::kShortHeader: return Fail(kLineShortHeader);
    case pipe_channel::Failure::kShortText:
      WriteLog("error dwBytes = %d\n", static_cast<int>(got.count));
      return Fail(kLineShortText);
    case pipe_channel::Failure::kDecipher:
      WriteLog("%s", WinAES::DecryptAESFailedMessage().c_str());
      return -1;
    default: return Fail(kLineBadHeader);
  }
  plain.resize(std::strlen(plain.c_str()));  // the text ends at its first zero byte
  m_recvData = std::move(plain);
  return 0;
}

void NamedPipeCM::ClearRecvData() { m_recvData.reset(); }

void NamedPipeCM::Disconnect() {
  if (m_hPipe && m_mode == kServerMode) {
    m_hPipe->Disconnect();
  } else {
    Close();
  }
}

void NamedPipeCM::Close() { m_hPipe.reset(); }

