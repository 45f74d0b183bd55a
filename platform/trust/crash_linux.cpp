#include "platform/trust/crash.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include "platform/base/error.h"

namespace platform {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr unsigned kFilterTimeLimitSeconds = 30;
constexpr std::size_t kAltStackSize = 256 * 1024;

alignas(16) char g_altStack[kAltStackSize];
CrashFilter g_filter = nullptr;
std::terminate_handler g_previousTerminate = nullptr;

void RestoreDefaultHandlers() {
  for (int sig : kFatalSignals) ::signal(sig, SIG_DFL);
}

std::int32_t CurrentThreadId() { return static_cast<std::int32_t>(::gettid()); }

// Runs the filter; returns only when no dump was written.
void RunFilter(const CrashReport& report) {
  RestoreDefaultHandlers();
  ::alarm(kFilterTimeLimitSeconds);  // SIGALRM's default action ends a filter that hangs
  if (g_filter != nullptr && g_filter(report) == kCrashDumpWritten) ::_exit(128 + report.signalNumber);
  ::alarm(0);
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  CrashReport report;
  report.signalNumber = sig;
  report.signalCode = info != nullptr ? info->si_code : 0;
  report.faultAddress = info != nullptr ? info->si_addr : nullptr;
  report.threadId = CurrentThreadId();
  report.osContext = context;
  RunFilter(report);
  // The default disposition is back: raising again (the signal is blocked while its handler runs,
  // so it is delivered once unblocked) ends the process the way the system would have.
  errno = savedErrno;
  ::raise(sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void OnTerminate() {
  ucontext_t context;
  ::getcontext(&context);
  CrashReport report;
  report.signalNumber = SIGABRT;
  report.signalCode = SI_USER;
  report.threadId = CurrentThreadId();
  report.osContext = &context;
  RunFilter(report);
  if (g_previousTerminate != nullptr) g_previousTerminate();
  std::abort();
}

// --- The minidump file -------------------------------------------------------------------------

constexpr std::uint32_t kMinidumpSignature = 0x504d444d;  // "MDMP"
constexpr std::uint32_t kMinidumpVersion = 0xa793;
constexpr std::uint32_t kThreadListStream = 3;
constexpr std::uint32_t kMemoryListStream = 5;
constexpr std::uint32_t kExceptionStream = 6;
constexpr std::uint32_t kSystemInfoStream = 7;
constexpr std::uint32_t kCommentStreamA = 10;
constexpr std::uint32_t kLinuxMapsStream = 0x47670009;
constexpr std::uint32_t kPlatformLinux = 0x8201;
constexpr std::size_t kStreamCount = 6;
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kDirectoryEntrySize = 12;
constexpr std::size_t kMaxStackBytes = 32 * 1024;
constexpr int kMaxFrames = 64;

#if defined(__x86_64__)
constexpr std::uint16_t kProcessorArchitecture = 9;  // AMD64
constexpr std::size_t kContextSize = 1232;           // the AMD64 CONTEXT record
#elif defined(__aarch64__)
constexpr std::uint16_t kProcessorArchitecture = 12;  // ARM64
constexpr std::size_t kContextSize = 0;
#else
constexpr std::uint16_t kProcessorArchitecture = 0xffff;
constexpr std::size_t kContextSize = 0;
#endif

struct Location {
  std::uint32_t size = 0;
  std::uint32_t rva = 0;
};

// Appends to the file at a running offset with pwrite (no heap, signal-safe).
class DumpWriter {
 public:
  explicit DumpWriter(int fd) : m_fd(fd) {}
  bool ok() const { return m_ok; }
  std::uint32_t position() const { return static_cast<std::uint32_t>(m_position); }
  void Skip(std::size_t bytes) { m_position += bytes; }

  Location Append(const void* data, std::size_t size) {
    const Location at{static_cast<std::uint32_t>(size), position()};
    WriteAt(m_position, data, size);
    m_position += size;
    return at;
  }
  void WriteAt(std::size_t offset, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0 && m_ok) {
      // The system call itself, not the library's wrapper: the stack copied here holds the
      // red zones of sanitizer builds, which an intercepted pwrite would report as a fault.
      const auto n = static_cast<ssize_t>(::syscall(SYS_pwrite64, m_fd, p, size, static_cast<off_t>(offset)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        m_ok = false;
        return;
      }
      p += n;
      offset += static_cast<std::size_t>(n);
      size -= static_cast<std::size_t>(n);
    }
  }

 private:
  int m_fd;
  std::size_t m_position = 0;
  bool m_ok = true;
};

template <typename T>
void Put(unsigned char* out, std::size_t offset, T value) {
  std::memcpy(out + offset, &value, sizeof value);
}

std::uintptr_t StackPointer(const void* osContext) {
  if (osContext == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(osContext);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.sp);
#else
  (void)uc;
  return 0;
#endif
}

// The AMD64 CONTEXT record of the crashing thread (general, control, segment and, when the
// kernel saved them, floating-point registers).
void FillContext(const void* osContext, unsigned char* out) {
#if defined(__x86_64__)
  if (osContext == nullptr) return;
  const auto* uc = static_cast<const ucontext_t*>(osContext);
  const auto* g = uc->uc_mcontext.gregs;
  std::uint32_t flags = 0x100000 | 0x1 | 0x2 | 0x4;  // AMD64: control, integer, segments
  const auto csgsfs = static_cast<std::uint64_t>(g[REG_CSGSFS]);
  Put<std::uint16_t>(out, 56, static_cast<std::uint16_t>(csgsfs));
  Put<std::uint16_t>(out, 62, static_cast<std::uint16_t>(csgsfs >> 32));
  Put<std::uint16_t>(out, 64, static_cast<std::uint16_t>(csgsfs >> 16));
  Put<std::uint32_t>(out, 68, static_cast<std::uint32_t>(g[REG_EFL]));
  const int order[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI, REG_R8,
                       REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  std::size_t offset = 120;
  for (int reg : order) {
    Put<std::uint64_t>(out, offset, static_cast<std::uint64_t>(g[reg]));
    offset += 8;
  }
  if (uc->uc_mcontext.fpregs != nullptr) {
    flags |= 0x8;
    std::memcpy(out + 256, uc->uc_mcontext.fpregs, 512);
    Put<std::uint32_t>(out, 52, uc->uc_mcontext.fpregs->mxcsr);
  }
  Put<std::uint32_t>(out, 48, flags);
#else
  (void)osContext;
  (void)out;
#endif
}

// Parses a hexadecimal number at `p`, advancing it.
std::uintptr_t ParseHex(const char*& p, const char* end) {
  std::uintptr_t value = 0;
  for (; p < end; ++p) {
    const char c = *p;
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else break;
    value = value * 16 + static_cast<std::uintptr_t>(digit);
  }
  return value;
}

// Calls onLine(line, length) for every line of /proc/self/maps, read in fixed pieces.
template <typename OnLine>
void ForEachMapsLine(OnLine onLine) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096];
  std::size_t filled = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf + filled, sizeof buf - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
    std::size_t start = 0;
    for (std::size_t i = 0; i < filled; ++i) {
      if (buf[i] != '\n') continue;
      onLine(buf + start, i + 1 - start);
      start = i + 1;
    }
    if (start == 0 && filled == sizeof buf) {  // a line longer than the buffer: pass it in pieces
      onLine(buf, filled);
      start = filled;
    }
    std::memmove(buf, buf + start, filled - start);
    filled -= start;
  }
  if (filled > 0) onLine(buf, filled);
  ::close(fd);
}

// The end of the mapping that holds `address`, or 0.
std::uintptr_t MappingEnd(std::uintptr_t address) {
  std::uintptr_t found = 0;
  ForEachMapsLine([&](const char* line, std::size_t length) {
    const char* p = line;
    const char* end = line + length;
    const std::uintptr_t low = ParseHex(p, end);
    if (p >= end || *p != '-') return;
    ++p;
    const std::uintptr_t high = ParseHex(p, end);
    if (address >= low && address < high) found = high;
  });
  return found;
}

Location WriteStack(DumpWriter& out, std::uintptr_t sp, std::uintptr_t& start) {
  start = sp;
  const std::uintptr_t end = sp != 0 ? MappingEnd(sp) : 0;
  if (end <= sp) return out.Append(nullptr, 0);
  const std::size_t size = end - sp < kMaxStackBytes ? end - sp : kMaxStackBytes;
  return out.Append(reinterpret_cast<const void*>(sp), size);
}

// "#N 0x...\n" per frame, then a terminating zero.
Location WriteBacktrace(DumpWriter& out) {
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  const std::uint32_t rva = out.position();
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) {
    char line[48];
    std::size_t n = 0;
    line[n++] = '#';
    char digits[8];
    int d = 0;
    for (int v = i; d == 0 || v > 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
    while (d > 0) line[n++] = digits[--d];
    line[n++] = ' ';
    line[n++] = '0';
    line[n++] = 'x';
    const auto value = reinterpret_cast<std::uintptr_t>(frames[i]);
    for (int shift = static_cast<int>(sizeof value * 8) - 4; shift >= 0; shift -= 4) {
      line[n++] = "0123456789abcdef"[(value >> shift) & 0xf];
    }
    line[n++] = '\n';
    out.Append(line, n);
    total += n;
  }
  out.Append("", 1);
  return {static_cast<std::uint32_t>(total + 1), rva};
}

Location WriteMaps(DumpWriter& out) {
  const std::uint32_t rva = out.position();
  std::size_t total = 0;
  ForEachMapsLine([&](const char* line, std::size_t length) {
    out.Append(line, length);
    total += length;
  });
  return {static_cast<std::uint32_t>(total), rva};
}

// The operating system's name and release as a minidump string (UTF-16 after its byte length).
std::uint32_t WriteVersionString(DumpWriter& out) {
  struct utsname names {};
  ::uname(&names);
  const char* parts[] = {names.sysname, " ", names.release, " ", names.version, " ", names.machine};
  std::uint32_t length = 0;
  for (const char* part : parts) length += static_cast<std::uint32_t>(std::strlen(part)) * 2;
  const std::uint32_t rva = out.Append(&length, sizeof length).rva;
  for (const char* part : parts) {
    for (const char* c = part; *c != '\0'; ++c) {
      const std::uint16_t unit = static_cast<unsigned char>(*c);
      out.Append(&unit, sizeof unit);
    }
  }
  const std::uint16_t terminator = 0;
  out.Append(&terminator, sizeof terminator);
  return rva;
}

Location WriteSystemInfo(DumpWriter& out) {
  const std::uint32_t versionRva = WriteVersionString(out);
  unsigned char info[56] = {};
  Put<std::uint16_t>(info, 0, kProcessorArchitecture);
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  info[6] = static_cast<unsigned char>(cpus > 0 && cpus < 256 ? cpus : 255);
  info[7] = 1;  // a workstation
  Put<std::uint32_t>(info, 20, kPlatformLinux);
  Put<std::uint32_t>(info, 24, versionRva);
  return out.Append(info, sizeof info);
}

Location WriteThreadList(DumpWriter& out, const CrashReport& report, Location stack, std::uintptr_t stackStart,
                         Location context) {
  unsigned char list[4 + 48] = {};
  Put<std::uint32_t>(list, 0, 1);
  Put<std::uint32_t>(list, 4, static_cast<std::uint32_t>(report.threadId));
  Put<std::uint64_t>(list, 4 + 24, static_cast<std::uint64_t>(stackStart));
  Put<std::uint32_t>(list, 4 + 32, stack.size);
  Put<std::uint32_t>(list, 4 + 36, stack.rva);
  Put<std::uint32_t>(list, 4 + 40, context.size);
  Put<std::uint32_t>(list, 4 + 44, context.rva);
  return out.Append(list, sizeof list);
}

Location WriteMemoryList(DumpWriter& out, Location stack, std::uintptr_t stackStart) {
  unsigned char list[4 + 16] = {};
  Put<std::uint32_t>(list, 0, stack.size > 0 ? 1 : 0);
  Put<std::uint64_t>(list, 4, static_cast<std::uint64_t>(stackStart));
  Put<std::uint32_t>(list, 12, stack.size);
  Put<std::uint32_t>(list, 16, stack.rva);
  return out.Append(list, stack.size > 0 ? sizeof list : 4);
}

Location WriteException(DumpWriter& out, const CrashReport& report, Location context) {
  unsigned char record[168] = {};
  Put<std::uint32_t>(record, 0, static_cast<std::uint32_t>(report.threadId));
  Put<std::uint32_t>(record, 8, static_cast<std::uint32_t>(report.signalNumber));
  Put<std::uint32_t>(record, 12, static_cast<std::uint32_t>(report.signalCode));
  Put<std::uint64_t>(record, 24, reinterpret_cast<std::uintptr_t>(report.faultAddress));
  Put<std::uint32_t>(record, 160, context.size);
  Put<std::uint32_t>(record, 164, context.rva);
  return out.Append(record, sizeof record);
}

}  // namespace

void SetUnhandledCrashFilter(CrashFilter filter) {
  g_filter = filter;
  // The first backtrace loads the unwinder, which allocates: do it now, not in the handler.
  void* frames[2];
  ::backtrace(frames, 2);
  ::tzset();

  stack_t altStack{};
  altStack.ss_sp = g_altStack;
  altStack.ss_size = sizeof g_altStack;
  ::sigaltstack(&altStack, nullptr);

  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kFatalSignals) ::sigaction(sig, &action, nullptr);
  std::terminate_handler previous = std::set_terminate(OnTerminate);
  if (previous != OnTerminate) g_previousTerminate = previous;
}

UniqueFd CreateDumpFile(const char* path) {
  UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) SetLastErrorFromErrno();
  return fd;
}

bool WriteMiniDump(int fd, const CrashReport& report) {
  DumpWriter out(fd);
  out.Skip(kHeaderSize + kStreamCount * kDirectoryEntrySize);

  unsigned char context[kContextSize > 0 ? kContextSize : 1] = {};
  FillContext(report.osContext, context);
  const Location contextAt = out.Append(context, kContextSize);
  std::uintptr_t stackStart = 0;
  const Location stack = WriteStack(out, StackPointer(report.osContext), stackStart);

  const std::uint32_t types[kStreamCount] = {kThreadListStream, kExceptionStream, kSystemInfoStream,
                                             kMemoryListStream, kCommentStreamA,  kLinuxMapsStream};
  Location streams[kStreamCount];
  streams[0] = WriteThreadList(out, report, stack, stackStart, contextAt);
  streams[1] = WriteException(out, report, contextAt);
  streams[2] = WriteSystemInfo(out);
  streams[3] = WriteMemoryList(out, stack, stackStart);
  streams[4] = WriteBacktrace(out);
  streams[5] = WriteMaps(out);

  unsigned char header[kHeaderSize] = {};
  Put<std::uint32_t>(header, 0, kMinidumpSignature);
  Put<std::uint32_t>(header, 4, kMinidumpVersion);
  Put<std::uint32_t>(header, 8, kStreamCount);
  Put<std::uint32_t>(header, 12, kHeaderSize);
  Put<std::uint32_t>(header, 20, static_cast<std::uint32_t>(::time(nullptr)));
  out.WriteAt(0, header, sizeof header);
  for (std::size_t i = 0; i < kStreamCount; ++i) {
    unsigned char entry[kDirectoryEntrySize];
    Put<std::uint32_t>(entry, 0, types[i]);
    Put<std::uint32_t>(entry, 4, streams[i].size);
    Put<std::uint32_t>(entry, 8, streams[i].rva);
    out.WriteAt(kHeaderSize + i * kDirectoryEntrySize, entry, sizeof entry);
  }
  return out.ok();
}

}  // namespace platform
