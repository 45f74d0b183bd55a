#include "platform/ipc/local_pipe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <new>
#include <mutex>

#include "platform/sync/cancel.h"
#include "platform/base/error.h"
#include "platform/base/os_config.h"

namespace platform {
namespace {

constexpr int kListenBacklog = 16;
constexpr mode_t kPipeDirMode = 0711;
constexpr mode_t kParentDirMode = 0755;
constexpr mode_t kSocketMode = 0666;

std::uint32_t Fail(std::uint32_t code) {
  SetLastError(code);
  return code;
}

std::uint32_t FailErrno() { return SetLastErrorFromErrno(ErrnoDomain::kFile); }

std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

bool MakeAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  path.copy(address.sun_path, path.size());
  return true;
}

// Waits until `fd` is readable: 0, or 258 (time-out), 995 (cancelled) or an errno code.
std::uint32_t WaitReadable(int fd, const Deadline& deadline) {
  return WaitStatusCode(WaitReady(fd, WaitFor::kReadable, deadline));
}

bool CreateOneDir(const std::string& path, mode_t mode) {
  return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

bool CreateParents(const std::string& dir) {
  for (std::size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    if (!CreateOneDir(dir.substr(0, slash), kParentDirMode)) return false;
  }
  return true;
}

}  // namespace

// One listening socket per pipe path in this process, shared by every server end of that name.
class PipeListener {
 public:
  PipeListener(UniqueFd fd, std::string path, dev_t device, ino_t inode, bool single)
      : m_fd(std::move(fd)), m_path(std::move(path)), m_device(device), m_inode(inode), m_single(single) {}
  ~PipeListener() {
    // Another listener may have replaced the file meanwhile; remove only our own.
    struct stat st {};
    if (::lstat(m_path.c_str(), &st) == 0 && st.st_dev == m_device && st.st_ino == m_inode) {
      ::unlink(m_path.c_str());
    }
  }
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  int fd() const { return m_fd.get(); }
  bool single() const { return m_single; }
  bool listening() const { return static_cast<bool>(m_fd); }

  // A one-instance end whose client has come takes no other: its listening socket closes (clients
  // still queued on it are reset) and later opens of the name are refused, while the file and the
  // name stay its own until it goes.
  void StopListening() { m_fd.reset(); }

  // The listener of `path`, shared with the other server ends of the name; `single` asks for a
  // listener that nobody shares (231 when the name has one already, or has a single one).
  static std::shared_ptr<PipeListener> Acquire(const std::string& path, bool single);

 private:
  static std::shared_ptr<PipeListener> Listen(const std::string& path, bool single);

  UniqueFd m_fd;
  std::string m_path;
  dev_t m_device;
  ino_t m_inode;
  bool m_single;  // one instance: no other server end may share it
};

namespace {

std::mutex g_listenersLock;
std::map<std::string, std::weak_ptr<PipeListener>> g_listeners;

// Removes the listener's entry and its file under the registry lock, so that a new listener of
// the same name is never created while an old one is going away.
void ReleaseListener(PipeListener* listener) {
  std::lock_guard lock(g_listenersLock);
  for (auto it = g_listeners.begin(); it != g_listeners.end();) {
    it = it->second.expired() ? g_listeners.erase(it) : std::next(it);
  }
  delete listener;
}

}  // namespace

std::shared_ptr<PipeListener> PipeListener::Acquire(const std::string& path, bool single) {
  std::lock_guard lock(g_listenersLock);
  auto& slot = g_listeners[path];
  if (auto existing = slot.lock()) {
    if (!single && !existing->m_single) return existing;
    Fail(kErrorPipeBusy);
    return nullptr;
  }
  auto listener = Listen(path, single);
  if (listener) {
    slot = listener;
  } else {
    g_listeners.erase(path);
  }
  return listener;
}

std::shared_ptr<PipeListener> PipeListener::Listen(const std::string& path, bool single) {
  sockaddr_un address;
  if (!MakeAddress(path, address)) {
    Fail(kErrorInvalidName);
    return nullptr;
  }
  // A socket file left by an earlier run of the service is stale: only this process serves the dir.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      Fail(kErrorAlreadyExists);
      return nullptr;
    }
    ::unlink(path.c_str());
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    FailErrno();
    return nullptr;
  }
  if (::chmod(path.c_str(), kSocketMode) != 0 || ::lstat(path.c_str(), &st) != 0 ||
      ::listen(fd.get(), kListenBacklog) != 0) {
    FailErrno();
    ::unlink(path.c_str());
    return nullptr;
  }
  return std::shared_ptr<PipeListener>(new PipeListener(std::move(fd), path, st.st_dev, st.st_ino, single),
                                       ReleaseListener);
}

std::string ServerPipeDir() { return GetOsConfig()->pipeDir; }

std::string ClientPipeDir() {
  const char* dir = std::getenv(kPipeDirEnvironment);
  return dir != nullptr && *dir != '\0' ? std::string(dir) : GetOsConfig()->pipeDir;
}

std::string FullPipeName(const std::string& dir, std::string_view name) { return JoinPath(dir, name); }

bool IsValidPipeName(const std::string& dir, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != name.npos) {
    return false;
  }
  sockaddr_un address;
  return MakeAddress(JoinPath(dir, name), address);
}

std::uint32_t EnsurePipeDir(const std::string& dir) {
  if (dir.empty() || dir.front() != '/') return Fail(kErrorInvalidParameter);
  if (!CreateParents(dir) || !CreateOneDir(dir, kPipeDirMode)) return FailErrno();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return FailErrno();
  if (!S_ISDIR(st.st_mode)) return Fail(kErrorPathNotFound);
  if (st.st_uid != ::geteuid()) return Fail(kErrorAccessDenied);
  // Nobody else may list or add entries; every user may reach a socket whose name it knows.
  if ((st.st_mode & 07777) != kPipeDirMode && ::chmod(dir.c_str(), kPipeDirMode) != 0) return FailErrno();
  return 0;
}

std::uint32_t CurrentUid() { return ::geteuid(); }

PipeEnd::~PipeEnd() { Disconnect(); }

std::unique_ptr<PipeEnd> PipeEnd::Open(const std::string& dir, const std::string& name, bool single) {
  if (!IsValidPipeName(dir, name)) {
    Fail(kErrorInvalidName);
    return nullptr;
  }
  auto listener = PipeListener::Acquire(JoinPath(dir, name), single);
  if (!listener) return nullptr;
  std::unique_ptr<PipeEnd> end(new PipeEnd);
  end->m_listener = std::move(listener);
  return end;
}

std::unique_ptr<PipeEnd> PipeEnd::OpenClient(const std::string& dir, const std::string& name) {
  sockaddr_un address;
  if (!IsValidPipeName(dir, name) || !MakeAddress(JoinPath(dir, name), address)) {
    Fail(kErrorInvalidName);
    return nullptr;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    FailErrno();
    return nullptr;
  }
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    // A name nobody listens on reads as a missing pipe, as it would on Windows; one whose socket
    // is there but takes no client is a one-instance pipe whose instance is taken.
    struct stat st {};
    const bool busy = errno == ECONNREFUSED && ::lstat(address.sun_path, &st) == 0 && S_ISSOCK(st.st_mode);
    SetLastError(busy ? kErrorPipeBusy : errno == ECONNREFUSED ? kErrorFileNotFound : ErrorFromErrno(errno));
    return nullptr;
  }
  return AdoptConnection(std::move(fd));
}

std::unique_ptr<PipeEnd> PipeEnd::AdoptConnection(UniqueFd conn) {
  std::unique_ptr<PipeEnd> end(new PipeEnd);
  end->m_conn = std::move(conn);
  return end;
}

// The socket file is open to every user: each peer is checked when it is accepted.
std::uint32_t PipeEnd::AllowPeer(std::uint32_t /*uid*/) { return m_listener ? 0 : Fail(kErrorInvalidFunction); }

std::uint32_t PipeEnd::PrepareForWaits() {
  if (!m_conn) return Fail(kErrorInvalidHandle);
  return SetNonBlocking(m_conn.get(), true, ErrnoDomain::kFile) ? 0 : GetLastError();
}

std::uint32_t PipeEnd::Accept(std::optional<std::uint32_t> peerUid, const Deadline& deadline,
                              const RefusedPeerFn& onRefused) {
  if (m_conn) return 0;
  if (!m_listener) return Fail(kErrorInvalidFunction);
  for (;;) {
    const std::uint32_t err = AcceptOne(peerUid, onRefused);
    if (err != kErrorPipeListening) return err;
    // Other server ends of the name wait on the same socket: one of them may take the client first.
    if (const std::uint32_t waitErr = WaitReadable(m_listener->fd(), deadline)) return waitErr;
  }
}

std::uint32_t PipeEnd::AcceptOne(std::optional<std::uint32_t> peerUid, const RefusedPeerFn& onRefused) {
  if (!m_listener->listening()) return Fail(kErrorNoData);
  const uid_t own = ::geteuid();
  for (;;) {
    UniqueFd conn(::accept4(m_listener->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN) return Fail(kErrorPipeListening);
      return FailErrno();
    }
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return FailErrno();
    if ((cred.uid == own && OwnUserAccepted()) || (peerUid && cred.uid == *peerUid)) {
      m_conn = std::move(conn);
      if (m_listener->single()) m_listener->StopListening();
      return 0;
    }
    if (onRefused) onRefused(PeerInfo{cred.uid, cred.pid});
    ::shutdown(conn.get(), SHUT_RDWR);
  }
}

// A server end still waiting for its client answers as a listening pipe does.
std::uint32_t PipeEnd::NotConnectedError() const {
  if (!m_listener) return kErrorInvalidHandle;
  return m_listener->listening() ? kErrorPipeListening : kErrorPipeNotConnected;
}

std::size_t PipeEnd::TakeAhead(char* data, std::size_t size) {
  const std::size_t n = std::min(size, m_aheadEnd - m_aheadBegin);
  if (n == 0) return 0;
  std::copy_n(m_ahead.get() + m_aheadBegin, n, data);
  m_aheadBegin += n;
  if (m_aheadBegin == m_aheadEnd) m_aheadBegin = m_aheadEnd = 0;
  return n;
}

// One receive for a read of `need` more bytes: a large rest goes straight to its place; a small
// one reads what has arrived, up to kReadAhead bytes, into the kept buffer and leaves there what
// it does not need for the next read (a message's header and its text then take one receive).
long PipeEnd::ReceiveSome(char* data, std::size_t need) {
  if (need >= kReadAhead) return ::recv(m_conn.get(), data, need, 0);
  if (!m_ahead) m_ahead = std::make_unique_for_overwrite<char[]>(kReadAhead);
  const ssize_t n = ::recv(m_conn.get(), m_ahead.get(), kReadAhead, 0);
  if (n <= 0) return n;
  const std::size_t got = static_cast<std::size_t>(n);
  const std::size_t used = std::min(got, need);
  std::copy_n(m_ahead.get(), used, data);
  m_aheadBegin = used;
  m_aheadEnd = got;
  if (m_aheadBegin == m_aheadEnd) m_aheadBegin = m_aheadEnd = 0;
  return static_cast<long>(used);
}

std::uint32_t PipeEnd::ReadFull(void* data, std::size_t size, const Deadline& deadline, std::size_t& done) {
  done = 0;
  if (!m_conn) return Fail(NotConnectedError());
  char* p = static_cast<char*>(data);
  done = TakeAhead(p, size);
  // Nothing read ahead: the peer mostly has yet to write (an answer, the next request), so the
  // wait comes before the receive instead of after one that finds nothing.
  bool waited = done == size;
  while (done < size) {
    if (!waited) {
      if (const std::uint32_t err = WaitReadable(m_conn.get(), deadline)) return err;
      waited = true;
    }
    const long n = ReceiveSome(p + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return Fail(kErrorBrokenPipe);
    } else if (errno == EAGAIN) {
      waited = false;
    } else if (errno != EINTR) {
      return FailErrno();
    }
  }
  return 0;
}

std::uint32_t PipeEnd::WriteFull(const void* data, std::size_t size, const Deadline& deadline, std::size_t& done) {
  done = 0;
  if (!m_conn) return Fail(NotConnectedError());
  return WriteAll(m_conn.get(), data, size, deadline, done);
}

void PipeEnd::Disconnect() {
  m_aheadBegin = m_aheadEnd = 0;
  if (!m_conn) return;
  ::shutdown(m_conn.get(), SHUT_RDWR);
  m_conn.reset();
}

}  // namespace platform
