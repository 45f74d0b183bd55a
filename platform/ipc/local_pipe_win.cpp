#include "platform/ipc/local_pipe.h"

#include "platform/base/error.h"

// Named pipes ("\\.\pipe\NAME") are not built for Windows yet: every pipe end fails to open with
// 120 (not implemented), which the agents log and answer as a pipe that cannot be made.
namespace platform {

class PipeListener {};

std::string ServerPipeDir() { return "\\\\.\\pipe"; }
std::string ClientPipeDir() { return "\\\\.\\pipe"; }

bool IsValidPipeName(const std::string& /*dir*/, std::string_view name) {
  return !name.empty() && name.find_first_of(std::string_view("\\/\0", 3)) == std::string_view::npos;
}

// Named pipes live in the system's pipe namespace: no folder to make private.
std::uint32_t EnsurePipeDir(const std::string& /*dir*/) { return 0; }

std::uint32_t CurrentUid() { return 0; }

PipeEnd::~PipeEnd() = default;

std::unique_ptr<PipeEnd> PipeEnd::Open(const std::string& /*dir*/, const std::string& /*name*/, bool /*single*/) {
  SetLastError(kErrorCallNotImplemented);
  return nullptr;
}

std::unique_ptr<PipeEnd> PipeEnd::OpenServer(const std::string& dir, const std::string& name) {
  return Open(dir, name, false);
}

std::unique_ptr<PipeEnd> PipeEnd::OpenSingleServer(const std::string& dir, const std::string& name) {
  return Open(dir, name, true);
}

std::unique_ptr<PipeEnd> PipeEnd::OpenClient(const std::string& dir, const std::string& name) {
  return Open(dir, name, false);
}

std::uint32_t PipeEnd::Accept(std::optional<std::uint32_t> /*peerUid*/, const Deadline& /*deadline*/,
                              const RefusedPeerFn& /*onRefused*/) {
  SetLastError(kErrorInvalidHandle);
  return kErrorInvalidHandle;
}

std::uint32_t PipeEnd::TryAccept(std::optional<std::uint32_t> peerUid, const RefusedPeerFn& onRefused) {
  return Accept(peerUid, Deadline(0), onRefused);
}

std::uint32_t PipeEnd::PrepareForWaits() { return 0; }

std::uint32_t PipeEnd::ReadFull(void* /*data*/, std::size_t /*size*/, const Deadline& /*deadline*/,
                                std::size_t& done) {
  done = 0;
  SetLastError(kErrorInvalidHandle);
  return kErrorInvalidHandle;
}

std::uint32_t PipeEnd::ReadString(std::size_t /*size*/, const Deadline& /*deadline*/, std::string& text,
                                  std::size_t& done) {
  text.clear();
  done = 0;
  SetLastError(kErrorInvalidHandle);
  return kErrorInvalidHandle;
}

std::uint32_t PipeEnd::WriteFull(const void* /*data*/, std::size_t /*size*/, const Deadline& /*deadline*/,
                                 std::size_t& done) {
  done = 0;
  SetLastError(kErrorInvalidHandle);
  return kErrorInvalidHandle;
}

void PipeEnd::Disconnect() { m_conn.reset(); }

std::unique_ptr<PipeEnd> PipeEnd::AdoptConnection(UniqueFd /*conn*/) {
  SetLastError(kErrorCallNotImplemented);
  return nullptr;
}

}  // namespace platform
