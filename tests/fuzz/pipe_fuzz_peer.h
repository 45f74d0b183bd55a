// The far end of a pipe under fuzzing. The pipe object takes the near end of a connected pair of
// stream sockets; a writer thread sends the stream in pieces, each only once the reader has taken
// all before it, so that the reader meets short reads at every offset (where read loops break).
//
// The input's first byte chooses the pieces: its high four bits are how many of the next bytes
// are piece sizes (0: the whole stream in one write), each size byte used in turn (0 again means
// all that is left). The rest of the input is the stream.
#pragma once

#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <thread>

#include "config/settings.h"
#include "platform/base/environment.h"
#include "platform/base/fd.h"

namespace fuzz {

// Logging stays off and the settings are the built-in ones.
inline void InitializePipeFuzzing() {
  platform::SetEnvironmentVariable("AppData", "/nonexistent/quillon-fuzz");
  config::SetSettingsForTesting(config::DefaultSettings());
}

class PiecewisePeer {
 public:
  // Nothing is written before Start; ok() is false when the socket pair could not be made.
  PiecewisePeer() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    m_near.reset(fds[0]);
    m_far.reset(fds[1]);
  }
  ~PiecewisePeer() {
    m_stop = true;
    if (m_writer.joinable()) m_writer.join();
  }
  PiecewisePeer(const PiecewisePeer&) = delete;
  PiecewisePeer& operator=(const PiecewisePeer&) = delete;

  bool ok() const { return m_near && m_far; }
  platform::UniqueFd TakeNearEnd() { return std::move(m_near); }

  // Splits the input as described above and starts writing the stream; the far end is shut for
  // writing after the last piece.
  void Start(std::span<const std::uint8_t> input) {
    if (input.empty()) {
      ::shutdown(m_far.get(), SHUT_WR);
      return;
    }
    const std::size_t sizeBytes = std::min<std::size_t>(input[0] >> 4, input.size() - 1);
    m_sizes = input.subspan(1, sizeBytes);
    m_stream = input.subspan(1 + sizeBytes);
    m_writer = std::thread([this] { WritePieces(); });
  }

 private:
  void WritePieces() {
    std::size_t at = 0;
    for (std::size_t turn = 0; at < m_stream.size() && !m_stop; ++turn) {
      const std::size_t choice = m_sizes.empty() ? 0 : m_sizes[turn % m_sizes.size()];
      const std::size_t size = choice == 0 ? m_stream.size() - at : std::min<std::size_t>(choice, m_stream.size() - at);
      if (!WriteAll(m_stream.subspan(at, size))) break;
      at += size;
      WaitUntilTaken();
    }
    ::shutdown(m_far.get(), SHUT_WR);
  }

  // The pipe may be closed under the writer: no broken-pipe signal.
  bool WriteAll(std::span<const std::uint8_t> piece) const {
    while (!piece.empty()) {
      const ssize_t n = ::send(m_far.get(), piece.data(), piece.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      piece = piece.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Until the reader has taken every byte written (or the fuzzer is done with the pipe).
  void WaitUntilTaken() const {
    int unread = 0;
    while (!m_stop && ::ioctl(m_far.get(), SIOCOUTQ, &unread) == 0 && unread > 0) ::sched_yield();
  }

  platform::UniqueFd m_near;
  platform::UniqueFd m_far;
  std::span<const std::uint8_t> m_sizes;
  std::span<const std::uint8_t> m_stream;
  std::atomic<bool> m_stop{false};
  std::thread m_writer;
};

}  // namespace fuzz
