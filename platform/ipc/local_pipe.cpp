/*
 * Both server openers go through Open and differ only in its flag. TryAccept and ReadString put
 * state checks and a memory bound around AcceptOne and ReadFull. The own-user switch is shared by
 * the whole process, hence atomic.
 */
#include "platform/ipc/local_pipe.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "platform/base/error.h"

// What a pipe end does the same way on every system; the transport itself is in the
// local_pipe_posix.cpp and local_pipe_win.cpp beside this file.
namespace platform {
namespace {

std::atomic<bool> g_ownUserAccepted{true};

}  // namespace

void SetOwnUserAcceptedForTesting(bool accepted) { g_ownUserAccepted = accepted; }
bool OwnUserAccepted() { return g_ownUserAccepted.load(); }

std::unique_ptr<PipeEnd> PipeEnd::OpenServer(const std::string& dir, const std::string& name) {
  return Open(dir, name, false);
}

std::unique_ptr<PipeEnd> PipeEnd::OpenSingleServer(const std::string& dir, const std::string& name) {
  return Open(dir, name, true);
}

std::uint32_t PipeEnd::TryAccept(std::optional<std::uint32_t> peerUid, const RefusedPeerFn& onRefused) {
  // Comes before the listener check, so a connected client end also gets 0.
  if (m_conn) return 0;
  if (!m_listener) {
    SetLastError(kErrorInvalidFunction);
    return kErrorInvalidFunction;
  }
  return AcceptOne(peerUid, onRefused);
}

std::uint32_t PipeEnd::ReadString(std::size_t size, const Deadline& deadline, std::string& text, std::size_t& done) {
  constexpr std::size_t kPiece = 64 * 1024;
  done = 0;
  text.clear();
  try {
    while (done < size) {
      const std::size_t piece = std::min(kPiece, size - done);
      // Grows one piece at a time: a size of 150000 is read as 65536, 65536 and 18928 bytes.
      text.resize(done + piece);
      std::size_t got = 0;
      const std::uint32_t err = ReadFull(text.data() + done, piece, deadline, got);
      done += got;
      if (err != 0) {
        // Drops the unfilled tail, so the text holds exactly `done` bytes.
        text.resize(done);
        return err;
      }
    }
  } catch (const std::bad_alloc&) {
    // Never grows the text here, so it needs no memory and cannot throw again.
    text.resize(done);
    SetLastError(kErrorNotEnoughMemory);
    return kErrorNotEnoughMemory;
  }
  return 0;
}

}  // namespace platform
