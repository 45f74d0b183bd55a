// Local pipes between the service and its agent programs. On POSIX: Unix domain stream sockets
// named "<dir>/<name>" (what follows first); on Windows: named pipes "\\.\pipe\<name>" (below).
//
// The pipe dir belongs to the service: it is created with mode 0711 (agents may open a socket
// whose name they know, but nobody else can list or create entries), and a dir that belongs to
// another user or that others may write to is refused. Socket files are mode 0666: who may talk on
// a pipe is decided per connection by the peer's credentials.
//
// A server end listens from Open on. Server ends of one name in this process share one listening
// socket (reference counted); its file goes with the last of them. Each Accept takes the next
// client of the name whose user is allowed; other peers are refused and logged, and the wait goes
// on. A one-instance server end (OpenSingleServer) shares its name with no other server end: while
// it lives, opening any other server end of the name fails with 231 (pipe busy), and it cannot be
// opened while another server end of the name lives. Once its client has come it takes no other:
// a client that opens the name then is refused with 231, one still queued is reset, and after a
// Disconnect the end takes no client any more (232).
//
// Reading or writing a server end that has no client fails with 536 (still listening).
//
// Every wait is bounded by a time limit and watches the calling thread's cancel watch
// (platform/cancel.h). Results are the system's error codes (platform/error.h), also stored as the
// thread's last error: 258 time-out, 995 cancelled, 109 peer gone, 123 bad name, 5 access denied.
//
// On Windows a server end is one instance of the named pipe, byte type, overlapped, created with a
// security descriptor that grants the local system account and the service's own user full access
// and, once AllowPeer names it, the agent's user read and write (but not the right to add
// instances); nobody else may open it. The first server end of a name in this process is created
// with FILE_FLAG_FIRST_PIPE_INSTANCE, so a name that another process has taken fails (5) instead
// of sharing instances with it; a one-instance end allows one instance only (a second client gets
// 231). Each accepted client is checked by its process's token user
// (GetNamedPipeClientProcessId), as SO_PEERCRED checks it on POSIX. The results are the system's
// own: 2 no such pipe, 231 pipe busy, 109 peer gone, 232 pipe closing, 233 no client.
//
// A PipeEnd is used from one thread at a time; the shared listener registry is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/deadline.h"
#include "platform/base/fd.h"

namespace platform {

// The pipe dir of the service's server ends: the PipeDir setting.
std::string ServerPipeDir();
// The pipe dir of a client end: $QUILLON_PIPE_DIR when set (launched agents get it), else the
// PipeDir setting.
std::string ClientPipeDir();
// The environment variable that tells launched programs the pipe dir.
inline constexpr const char* kPipeDirEnvironment = "QUILLON_PIPE_DIR";

// The full name of pipe `name` in `dir`, as logs show it: "<dir>/<name>" on POSIX,
// "\\.\pipe\<name>" on Windows.
std::string FullPipeName(const std::string& dir, std::string_view name);

// Whether `name` may name a pipe in `dir`: not empty, no '/', not "." or "..", no zero byte, and
// "<dir>/<name>" fits a socket address.
bool IsValidPipeName(const std::string& dir, std::string_view name);

// Creates the pipe dir (and missing parents, mode 0755) with mode 0711, or makes an existing one
// 0711, after checking that it is a folder of this process's user. Returns 0 or an error code
// (5 when another user owns it, 3 when it is no folder).
std::uint32_t EnsurePipeDir(const std::string& dir);

// The user the service runs as.
std::uint32_t CurrentUid();

class PipeListener;

// One end of a pipe: a server end (listening, optionally with a connected client) or a client end
// (connected). Not copyable or movable; owned through unique_ptr by the transport.
class PipeEnd {
 public:
  ~PipeEnd();
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  // Server end of "<dir>/<name>" (the dir must exist; see EnsurePipeDir). nullptr on failure,
  // with the last error set.
  static std::unique_ptr<PipeEnd> OpenServer(const std::string& dir, const std::string& name);
  // The one server end of "<dir>/<name>" (see above: 231 while another server end of the name
  // lives in this process). nullptr on failure, with the last error set.
  static std::unique_ptr<PipeEnd> OpenSingleServer(const std::string& dir, const std::string& name);
  // Client end connected to "<dir>/<name>" (then call PrepareForWaits). nullptr on failure, with
  // the last error set.
  static std::unique_ptr<PipeEnd> OpenClient(const std::string& dir, const std::string& name);

  bool IsServer() const { return static_cast<bool>(m_listener); }
  bool IsConnected() const { return static_cast<bool>(m_conn); }

  // Who a refused peer was, for the caller's log.
  struct PeerInfo {
    std::uint32_t uid = 0;
    std::int32_t pid = 0;
  };
  using RefusedPeerFn = std::function<void(const PeerInfo&)>;

  // Server end: waits for an allowed client (the service's own user or `peerUid`); every other
  // peer is told to `onRefused`, shut out, and the wait goes on. Returns 0 at once when a client is
  // connected already.
  std::uint32_t Accept(std::optional<std::uint32_t> peerUid, const Deadline& deadline,
                       const RefusedPeerFn& onRefused);

  // Server end, without waiting: takes a waiting allowed client (refusing the others as Accept
  // does). Returns 0 when a client is connected (now or before), 536 (listening) when none waits,
  // else the error code.
  std::uint32_t TryAccept(std::optional<std::uint32_t> peerUid, const RefusedPeerFn& onRefused);

  // Server end: `uid` is the one user besides the service's own whose programs may open the pipe.
  // On Windows the pipe's security descriptor is rewritten to grant that user (call it as soon as
  // the user is known); on POSIX the socket is open to all and Accept checks each peer. 0 or the
  // error code.
  std::uint32_t AllowPeer(std::uint32_t uid);

  // Client end: switches the connection to the mode that the bounded waits need (non-blocking on
  // POSIX, byte read mode on Windows).
  std::uint32_t PrepareForWaits();

  // Reads until `size` bytes have arrived, the peer closes, an error, the deadline or a cancel.
  // `done` is the count read. Returns 0 when all arrived, else the error code (109 when the peer
  // closed).
  std::uint32_t ReadFull(void* data, std::size_t size, const Deadline& deadline, std::size_t& done);
  // Reads `size` bytes into `text` (resized to what arrived), in pieces, so that memory follows
  // what actually arrives rather than what a peer announced. Results as ReadFull; 8 when no
  // memory is left for the text.
  std::uint32_t ReadString(std::size_t size, const Deadline& deadline, std::string& text, std::size_t& done);
  // Writes all `size` bytes (never raises SIGPIPE); `done` counts those written.
  std::uint32_t WriteFull(const void* data, std::size_t size, const Deadline& deadline, std::size_t& done);

  // Shuts down and closes the connected client, if any; a server end keeps listening.
  void Disconnect();

  // The connection descriptor (for tests and fuzzing); -1 when not connected.
  NativeHandle ConnectionFd() const { return m_conn.get(); }

  // A client end over an already connected descriptor (tests and fuzzing).
  static std::unique_ptr<PipeEnd> AdoptConnection(UniqueFd conn);

 private:
  PipeEnd() = default;
  static std::unique_ptr<PipeEnd> Open(const std::string& dir, const std::string& name, bool single);
  // One non-blocking accept: 0 with a client taken, 536 when none waits, else the error code.
  std::uint32_t AcceptOne(std::optional<std::uint32_t> peerUid, const RefusedPeerFn& onRefused);
  std::uint32_t NotConnectedError() const;
  std::size_t TakeAhead(char* data, std::size_t size);
  long ReceiveSome(char* data, std::size_t need);

  static constexpr std::size_t kReadAhead = 16 * 1024;
  std::shared_ptr<PipeListener> m_listener;  // server ends only
  UniqueFd m_conn;
  // Bytes received past the last read, served first: [m_aheadBegin, m_aheadEnd) of a buffer of
  // kReadAhead bytes made at the first small read and kept for the next (POSIX).
  std::unique_ptr<char[]> m_ahead;
  std::size_t m_aheadBegin = 0;
  std::size_t m_aheadEnd = 0;
  UniqueFd m_ioEvent;  // Windows: the event of this end's overlapped reads and writes
};

// Whether a server end takes clients of the service's own user. It always does, but in tests
// every process runs as one user (under Wine there is only one): switching it off shows how a
// client of a user who is not allowed is refused. Thread-safe.
void SetOwnUserAcceptedForTesting(bool accepted);
bool OwnUserAccepted();

}  // namespace platform
