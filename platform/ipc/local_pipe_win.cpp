#include "platform/ipc/local_pipe.h"

#include <aclapi.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "platform/base/error.h"
#include "platform/sync/cancel.h"
#include "platform/win/native_win.h"
#include "platform/win/user_sid.h"

namespace platform {
namespace {

constexpr const char* kPipePrefix = "\\\\.\\pipe\\";
// The longest name the pipe namespace takes after its prefix.
constexpr std::size_t kMaxPipeName = 256 - 9;

// What each kind of server end is created with: a shared name of many instances (the simple
// transport) or the one instance of the signing agents' transport.
struct InstanceShape {
  DWORD maxInstances;
  DWORD bufferSize;
  DWORD defaultTimeoutMs;
};
constexpr InstanceShape kSharedShape{PIPE_UNLIMITED_INSTANCES, 260, 15000};
constexpr InstanceShape kSingleShape{1, 9192, 1000};

// The agent's user may read and write but not add instances of the name (that right is the
// service's), which FILE_GENERIC_WRITE would give through FILE_APPEND_DATA.
constexpr DWORD kPeerAccess = (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~FILE_CREATE_PIPE_INSTANCE;

std::uint32_t Fail(std::uint32_t code) {
  SetLastError(code);
  return code;
}

std::uint32_t FailLast() { return win::LastErrorOr(kErrorGenFailure); }

std::string FullName(std::string_view name) { return kPipePrefix + std::string(name); }

// The system's own spelling of the rights (what GENERIC_ALL means for a file or pipe), so that
// the descriptor reads the same on every system.
constexpr DWORD kOwnerAccess = FILE_ALL_ACCESS;

UniqueFd MakeEvent() { return UniqueFd(win::FromHandle(::CreateEventA(nullptr, TRUE, FALSE, nullptr))); }

// The SIDs of the users of a pipe's descriptor: the local system account, the service's own user
// and, when known, the agent's user, each once.
struct DaclUser {
  std::vector<unsigned char> sid;
  DWORD access;
};

bool AddUser(std::vector<DaclUser>& users, std::uint32_t uid, DWORD access) {
  std::vector<unsigned char> sid;
  if (!win::SidOfUserId(uid, sid)) return false;
  for (DaclUser& user : users) {
    if (user.sid == sid) {
      user.access |= access;
      return true;
    }
  }
  users.push_back({std::move(sid), access});
  return true;
}

// An access list granting exactly `users`; empty (with the last error set) on failure.
std::vector<unsigned char> BuildDacl(const std::vector<DaclUser>& users) {
  DWORD size = sizeof(ACL);
  for (const DaclUser& user : users) size += sizeof(ACCESS_ALLOWED_ACE) + static_cast<DWORD>(user.sid.size());
  std::vector<unsigned char> acl(size);
  auto* list = reinterpret_cast<PACL>(acl.data());
  if (!::InitializeAcl(list, size, ACL_REVISION)) return {};
  for (const DaclUser& user : users) {
    if (!::AddAccessAllowedAce(list, ACL_REVISION, user.access, const_cast<unsigned char*>(user.sid.data()))) return {};
  }
  return acl;
}

std::vector<unsigned char> PipeDacl(std::optional<std::uint32_t> peerUid) {
  std::vector<DaclUser> users;
  if (!AddUser(users, win::kLocalSystemUserId, kOwnerAccess) || !AddUser(users, CurrentUid(), kOwnerAccess) ||
      (peerUid && !AddUser(users, *peerUid, kPeerAccess))) {
    SetLastError(kErrorInvalidParameter);
    return {};
  }
  return BuildDacl(users);
}

// Server ends of one name in this process: the first takes the name with
// FILE_FLAG_FIRST_PIPE_INSTANCE, the others add instances to it while it is held.
struct NameClaim {
  bool single;
};

std::mutex g_claimsLock;
std::map<std::string, std::weak_ptr<NameClaim>> g_claims;

// The claim on `name` (`first` tells whether this end takes the name), or nullptr with 231 when
// the name is held by a one-instance end or a one-instance end is asked for a held name.
std::shared_ptr<NameClaim> Claim(const std::string& name, bool single, bool& first) {
  std::lock_guard lock(g_claimsLock);
  for (auto it = g_claims.begin(); it != g_claims.end();) {
    it = it->second.expired() ? g_claims.erase(it) : std::next(it);
  }
  auto& slot = g_claims[name];
  if (auto held = slot.lock()) {
    if (single || held->single) {
      Fail(kErrorPipeBusy);
      return nullptr;
    }
    first = false;
    return held;
  }
  auto claim = std::make_shared<NameClaim>(NameClaim{single});
  slot = claim;
  first = true;
  return claim;
}

// Whether the instance just made is its name's only one. FILE_FLAG_FIRST_PIPE_INSTANCE makes the
// system refuse a name that exists already; where it does not (Wine ignores the flag), a first
// instance that finds others beside it shares the name with another process, and is given up
// the same way (5).
bool OnlyInstance(NativeHandle pipe) {
  DWORD instances = 0;
  return ::GetNamedPipeHandleStateA(win::ToHandle(pipe), nullptr, &instances, nullptr, nullptr, nullptr, 0) &&
         instances == 1;
}

// Waits for an overlapped operation on `handle` that reported 997. Ends it on time-out or cancel
// and waits for it to be over, so that `ov` and the buffer are free again. 0 with `count` set, or
// the error code (258, 995, the operation's own).
std::uint32_t FinishOverlapped(HANDLE handle, OVERLAPPED& ov, const Deadline& deadline, DWORD& count) {
  count = 0;
  const WaitStatus status = WaitReady(win::FromHandle(ov.hEvent), WaitFor::kReadable, deadline);
  if (status != WaitStatus::kReady) ::CancelIoEx(handle, &ov);
  // A cancel that came too late leaves the operation done: its result counts.
  if (::GetOverlappedResult(handle, &ov, &count, TRUE)) return 0;
  const DWORD err = ::GetLastError();
  if (err == ERROR_OPERATION_ABORTED && status != WaitStatus::kReady) return WaitStatusCode(status);
  return Fail(err);
}

}  // namespace

// One instance of a named pipe: the server end's handle while no client is connected (the
// connection holds it while one is), its pending overlapped connect, and its name's claim.
class PipeListener {
 public:
  PipeListener(UniqueFd pipe, std::shared_ptr<NameClaim> claim, UniqueFd connectEvent)
      : m_pipe(std::move(pipe)), m_claim(std::move(claim)), m_connectEvent(std::move(connectEvent)) {
    m_connect.hEvent = win::ToHandle(m_connectEvent.get());
  }
  ~PipeListener() {
    CancelConnect();
    m_pipe.reset();  // before the claim goes: the name is free once the claim is
  }
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  bool single() const { return m_claim->single; }
  bool listening() const { return static_cast<bool>(m_pipe) && !m_stopped; }
  HANDLE pipe() const { return win::ToHandle(m_pipe.get()); }
  UniqueFd TakePipe() { return std::move(m_pipe); }
  // The instance back from a connection that ended. A shared name's instance listens again at
  // once (a disconnected instance takes no client until it is told to), a one-instance end takes
  // no other client.
  void GiveBack(UniqueFd pipe) {
    m_pipe = std::move(pipe);
    if (single()) {
      m_stopped = true;
    } else {
      Poll();
    }
  }

  // Starts a connect, or looks at the pending one: 0 when a client is connected, 536 while none
  // has come (the connect stays pending), else the error.
  std::uint32_t Poll();
  // Waits for the pending connect until the deadline: 0 connected, else the error.
  std::uint32_t Wait(const Deadline& deadline);
  void CancelConnect();

 private:
  UniqueFd m_pipe;
  std::shared_ptr<NameClaim> m_claim;
  UniqueFd m_connectEvent;
  OVERLAPPED m_connect{};
  bool m_pending = false;
  bool m_stopped = false;
};

std::uint32_t PipeListener::Poll() {
  if (!m_pending) {
    for (;;) {
      ::ResetEvent(m_connect.hEvent);
      if (::ConnectNamedPipe(pipe(), &m_connect)) return 0;
      const DWORD err = ::GetLastError();
      if (err == ERROR_PIPE_CONNECTED) return 0;
      if (err == ERROR_IO_PENDING) break;
      // A client that came and went before this connect: free the instance and listen again.
      if (err != ERROR_NO_DATA || !::DisconnectNamedPipe(pipe())) return Fail(err);
    }
    m_pending = true;
  }
  DWORD count = 0;
  if (::GetOverlappedResult(pipe(), &m_connect, &count, FALSE)) {
    m_pending = false;
    return 0;
  }
  const DWORD err = ::GetLastError();
  if (err == ERROR_IO_INCOMPLETE) return Fail(kErrorPipeListening);
  m_pending = false;
  return Fail(err);
}

std::uint32_t PipeListener::Wait(const Deadline& deadline) {
  DWORD count = 0;
  const WaitStatus status = WaitReady(m_connectEvent.get(), WaitFor::kReadable, deadline);
  if (status != WaitStatus::kReady) return WaitStatusCode(status);  // the connect stays pending
  m_pending = false;
  return ::GetOverlappedResult(pipe(), &m_connect, &count, FALSE) ? 0 : FailLast();
}

void PipeListener::CancelConnect() {
  if (!m_pending) return;
  DWORD count = 0;
  ::CancelIoEx(pipe(), &m_connect);
  ::GetOverlappedResult(pipe(), &m_connect, &count, TRUE);
  m_pending = false;
}

std::string ServerPipeDir() { return "\\\\.\\pipe"; }
std::string ClientPipeDir() { return "\\\\.\\pipe"; }

bool IsValidPipeName(const std::string& /*dir*/, std::string_view name) {
  return !name.empty() && name.size() <= kMaxPipeName &&
         name.find_first_of(std::string_view("\\/\0", 3)) == std::string_view::npos;
}

std::string FullPipeName(const std::string& /*dir*/, std::string_view name) { return FullName(name); }

// Named pipes live in the system's pipe namespace: no folder to make private.
std::uint32_t EnsurePipeDir(const std::string& /*dir*/) { return 0; }

std::uint32_t CurrentUid() {
  static const std::uint32_t uid = [] {
    HANDLE token = nullptr;
    std::optional<std::uint32_t> id;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      id = win::UserIdOfToken(token);
      ::CloseHandle(token);
    }
    return id.value_or(win::kLocalSystemUserId);
  }();
  return uid;
}

// The instance goes with the end: no need to listen again.
PipeEnd::~PipeEnd() {
  if (m_listener && m_conn) ::DisconnectNamedPipe(win::ToHandle(m_conn.get()));
}

std::unique_ptr<PipeEnd> PipeEnd::Open(const std::string& dir, const std::string& name, bool single) {
  if (!IsValidPipeName(dir, name)) {
    Fail(kErrorInvalidName);
    return nullptr;
  }
  bool first = false;
  auto claim = Claim(name, single, first);
  if (!claim) return nullptr;
  std::vector<unsigned char> dacl = PipeDacl(std::nullopt);
  SECURITY_DESCRIPTOR descriptor;
  if (dacl.empty() || !::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<PACL>(dacl.data()), FALSE)) {
    FailLast();
    return nullptr;
  }
  // Not inheritable: a program the service starts must not hold the server end of a pipe.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  const InstanceShape& shape = single ? kSingleShape : kSharedShape;
  const DWORD openMode =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | WRITE_DAC | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  UniqueFd pipe(win::FromHandle(::CreateNamedPipeA(FullName(name).c_str(), openMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                                   shape.maxInstances, shape.bufferSize, shape.bufferSize,
                                                   shape.defaultTimeoutMs, &attributes)));
  if (!pipe) {
    FailLast();
    return nullptr;
  }
  if (first && !OnlyInstance(pipe.get())) {
    Fail(kErrorAccessDenied);
    return nullptr;
  }
  UniqueFd connectEvent = MakeEvent();
  if (!connectEvent) {
    FailLast();
    return nullptr;
  }
  std::unique_ptr<PipeEnd> end(new PipeEnd);
  end->m_listener = std::make_shared<PipeListener>(std::move(pipe), std::move(claim), std::move(connectEvent));
  return end;
}

std::unique_ptr<PipeEnd> PipeEnd::OpenClient(const std::string& dir, const std::string& name) {
  if (!IsValidPipeName(dir, name)) {
    Fail(kErrorInvalidName);
    return nullptr;
  }
  // Anonymous: the server may learn who the client is, but never act as it.
  UniqueFd pipe(win::FromHandle(::CreateFileA(FullName(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                              OPEN_EXISTING,
                                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS,
                                              nullptr)));
  if (!pipe) {
    FailLast();
    return nullptr;
  }
  return AdoptConnection(std::move(pipe));
}

std::unique_ptr<PipeEnd> PipeEnd::AdoptConnection(UniqueFd conn) {
  std::unique_ptr<PipeEnd> end(new PipeEnd);
  end->m_conn = std::move(conn);
  return end;
}

std::uint32_t PipeEnd::AllowPeer(std::uint32_t uid) {
  if (!m_listener) return Fail(kErrorInvalidFunction);
  const HANDLE pipe = m_conn ? win::ToHandle(m_conn.get()) : m_listener->pipe();
  std::vector<unsigned char> dacl = PipeDacl(uid);
  if (dacl.empty()) return FailLast();
  const DWORD err = ::SetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      reinterpret_cast<PACL>(dacl.data()), nullptr);
  return err == ERROR_SUCCESS ? 0 : Fail(err);
}

// Byte read mode with waiting reads, as the server end has it.
std::uint32_t PipeEnd::PrepareForWaits() {
  if (!m_conn) return Fail(kErrorInvalidHandle);
  DWORD mode = PIPE_READMODE_BYTE | PIPE_WAIT;
  return ::SetNamedPipeHandleState(win::ToHandle(m_conn.get()), &mode, nullptr, nullptr) ? 0 : FailLast();
}

std::uint32_t PipeEnd::Accept(std::optional<std::uint32_t> peerUid, const Deadline& deadline,
                              const RefusedPeerFn& onRefused) {
  if (m_conn) return 0;
  if (!m_listener) return Fail(kErrorInvalidFunction);
  for (;;) {
    const std::uint32_t err = AcceptOne(peerUid, onRefused);
    if (err != kErrorPipeListening) return err;
    if (const std::uint32_t waitErr = m_listener->Wait(deadline)) return waitErr;
  }
}

namespace {

// Whose program opened the server end: its process id and that process's token user (none
// when the process cannot be looked at, as when it has ended already).
PipeEnd::PeerInfo ClientOf(HANDLE pipe, std::optional<std::uint32_t>& uid) {
  ULONG pid = 0;
  uid.reset();
  if (::GetNamedPipeClientProcessId(pipe, &pid)) uid = win::UserIdOfProcess(pid);
  return PipeEnd::PeerInfo{uid.value_or(UINT32_MAX), static_cast<std::int32_t>(pid)};
}

}  // namespace

// Takes a connected client when its user is allowed (the local system account, the service's own
// user, `peerUid`); any other is told to `onRefused` and cut off, and the instance listens again.
std::uint32_t PipeEnd::AcceptOne(std::optional<std::uint32_t> peerUid, const RefusedPeerFn& onRefused) {
  if (!m_listener->listening()) return Fail(kErrorNoData);
  for (;;) {
    if (const std::uint32_t err = m_listener->Poll()) return err;
    std::optional<std::uint32_t> uid;
    const PeerInfo peer = ClientOf(m_listener->pipe(), uid);
    const bool allowed = uid && (*uid == win::kLocalSystemUserId || (*uid == CurrentUid() && OwnUserAccepted()) ||
                                 (peerUid && *uid == *peerUid));
    if (allowed) {
      m_conn = m_listener->TakePipe();
      return 0;
    }
    if (onRefused) onRefused(peer);
    ::DisconnectNamedPipe(m_listener->pipe());
  }
}

std::uint32_t PipeEnd::NotConnectedError() const {
  if (!m_listener) return kErrorInvalidHandle;
  return m_listener->listening() ? kErrorPipeListening : kErrorPipeNotConnected;
}

namespace {

// One overlapped read or write of at most `size` bytes: 0 with `count` set, or the error code.
std::uint32_t TransferSome(HANDLE pipe, UniqueFd& event, bool write, void* data, std::size_t size,
                           const Deadline& deadline, DWORD& count) {
  count = 0;
  if (!event && !(event = MakeEvent())) return FailLast();
  OVERLAPPED ov{};
  ov.hEvent = win::ToHandle(event.get());
  ::ResetEvent(ov.hEvent);
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 0x40000000));
  const BOOL done = write ? ::WriteFile(pipe, data, chunk, nullptr, &ov) : ::ReadFile(pipe, data, chunk, nullptr, &ov);
  if (done) return ::GetOverlappedResult(pipe, &ov, &count, TRUE) ? 0 : FailLast();
  const DWORD err = ::GetLastError();
  if (err != ERROR_IO_PENDING) return Fail(err);
  return FinishOverlapped(pipe, ov, deadline, count);
}

}  // namespace

std::uint32_t PipeEnd::ReadFull(void* data, std::size_t size, const Deadline& deadline, std::size_t& done) {
  done = 0;
  if (!m_conn) return Fail(NotConnectedError());
  RequireCancelWatch();
  char* p = static_cast<char*>(data);
  while (done < size) {
    DWORD count = 0;
    const std::uint32_t err = TransferSome(win::ToHandle(m_conn.get()), m_ioEvent, false, p + done, size - done,
                                           deadline, count);
    done += count;
    if (err != 0) return err;
    // A zero-byte read is a zero-byte write of the peer, not its end (that is 109).
    if (count == 0 && deadline.Expired()) return Fail(kErrorWaitTimeout);
  }
  return 0;
}

std::uint32_t PipeEnd::WriteFull(const void* data, std::size_t size, const Deadline& deadline, std::size_t& done) {
  done = 0;
  if (!m_conn) return Fail(NotConnectedError());
  RequireCancelWatch();
  const char* p = static_cast<const char*>(data);
  while (done < size) {
    DWORD count = 0;
    const std::uint32_t err = TransferSome(win::ToHandle(m_conn.get()), m_ioEvent, true, const_cast<char*>(p + done),
                                           size - done, deadline, count);
    done += count;
    if (err != 0) return err;
    if (count == 0 && deadline.Expired()) return Fail(kErrorWaitTimeout);
  }
  return 0;
}

// The server end's instance listens again (DisconnectNamedPipe: the client's next read or write
// fails); a client end is closed.
void PipeEnd::Disconnect() {
  if (!m_conn) return;
  if (m_listener) {
    ::DisconnectNamedPipe(win::ToHandle(m_conn.get()));
    m_listener->GiveBack(std::move(m_conn));
  } else {
    m_conn.reset();
  }
}

}  // namespace platform
