#include "platform/trust/crash.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <type_traits>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include "platform/trust/crash_minidump.h"
#include "platform/trust/crash_text.h"
#include "platform/base/error.h"
#include "platform/base/debug_output.h"

namespace platform {
namespace {

namespace md = minidump;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr unsigned kFilterTimeLimitSeconds = 30;
constexpr std::size_t kAltStackSize = 256 * 1024;

CrashFilter g_filter;
std::int32_t g_utcOffsetSeconds = 0;
std::uint8_t g_processorCount = 0;
std::terminate_handler g_previousTerminate = nullptr;

// The thread that crashed first; 0 while none has.
std::atomic<pid_t> g_crashingThread{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "taken inside a signal handler");

void RestoreDefaultHandlers() {
  for (int sig : kFatalSignals) ::signal(sig, SIG_DFL);
}

std::int32_t CurrentThreadId() { return static_cast<std::int32_t>(::gettid()); }

// The first crashing thread gets true. A later one waits here until the first ends the process;
// the first thread crashing again (inside the filter) gets false.
bool ClaimCrash(pid_t self) {
  pid_t expected = 0;
  if (g_crashingThread.compare_exchange_strong(expected, self)) return true;
  if (expected == self) return false;
  for (;;) ::pause();
}

// Runs the filter; returns only when no dump was written, with the default handlers back.
void RunFilter(CrashReport& report) {
  if (ClaimCrash(report.threadId) && g_filter.run != nullptr) {
    report.localTime = LocalTimeForOffset(g_utcOffsetSeconds);
    ::alarm(kFilterTimeLimitSeconds);  // SIGALRM's default action ends a filter that hangs
    if (g_filter.run(report) == kCrashDumpWritten) ::_exit(128 + report.signalNumber);
    ::alarm(0);
  }
  RestoreDefaultHandlers();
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

// A thread's alternate signal stack, switched off before its memory goes.
class AltStack {
 public:
  AltStack() : m_memory(std::make_unique<char[]>(kAltStackSize)) {
    stack_t stack{};
    stack.ss_sp = m_memory.get();
    stack.ss_size = kAltStackSize;
    m_installed = ::sigaltstack(&stack, nullptr) == 0;
  }
  ~AltStack() {
    if (!m_installed) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
  }
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;

 private:
  std::unique_ptr<char[]> m_memory;
  bool m_installed = false;
};

// --- The minidump file -------------------------------------------------------------------------

constexpr std::size_t kStreamCount = 6;
constexpr std::size_t kMaxStackBytes = 32 * 1024;
constexpr std::size_t kMaxExecutableRanges = 256;
constexpr int kMaxFrames = 64;

#if defined(__x86_64__)
constexpr std::uint16_t kProcessorArchitecture = 9;  // AMD64
using Context = md::ContextAmd64;
#else
#if defined(__aarch64__)
constexpr std::uint16_t kProcessorArchitecture = 12;  // ARM64, without a register context
#else
constexpr std::uint16_t kProcessorArchitecture = 0xffff;
#endif
struct Context {};
#endif

struct DumpLayout {
  md::Header header;
  md::Directory directory[kStreamCount];
};
static_assert(sizeof(DumpLayout) == sizeof(md::Header) + kStreamCount * sizeof(md::Directory));

// Appends to the file at a running offset with pwrite (no heap, signal-safe).
class DumpWriter {
 public:
  explicit DumpWriter(int fd) : m_fd(fd) {}
  bool ok() const { return m_ok; }
  std::uint32_t position() const { return static_cast<std::uint32_t>(m_position); }
  void Skip(std::size_t bytes) { m_position += bytes; }

  md::LocationDescriptor Append(const void* data, std::size_t size) {
    const md::LocationDescriptor at{static_cast<std::uint32_t>(size), position()};
    WriteAt(m_position, data, size);
    m_position += size;
    return at;
  }
  template <typename Record>
  md::LocationDescriptor AppendRecord(const Record& record, std::size_t size = sizeof(Record)) {
    return Append(&record, size);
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

const ucontext_t* MachineContext(const void* osContext) { return static_cast<const ucontext_t*>(osContext); }

// The stack and instruction pointers at the crash.
struct Pointers {
  std::uintptr_t sp = 0;
  std::uintptr_t ip = 0;
};

Pointers CrashPointers(const void* osContext) {
  if (osContext == nullptr) return {};
  const mcontext_t& mc = MachineContext(osContext)->uc_mcontext;
#if defined(__x86_64__)
  return {static_cast<std::uintptr_t>(mc.gregs[REG_RSP]), static_cast<std::uintptr_t>(mc.gregs[REG_RIP])};
#elif defined(__aarch64__)
  return {static_cast<std::uintptr_t>(mc.sp), static_cast<std::uintptr_t>(mc.pc)};
#else
  (void)mc;
  return {};
#endif
}

// The crashing thread's registers (general, control, segment and, when the kernel saved them,
// floating-point).
void FillContext(const void* osContext, Context& out) {
#if defined(__x86_64__)
  if (osContext == nullptr) return;
  const mcontext_t& mc = MachineContext(osContext)->uc_mcontext;
  const auto reg = [&](int index) { return static_cast<std::uint64_t>(mc.gregs[index]); };
  out.contextFlags = md::kContextAmd64Control | md::kContextAmd64Integer | md::kContextAmd64Segments;
  const std::uint64_t csgsfs = reg(REG_CSGSFS);  // cs, gs, fs, padding: 16 bits each
  out.segCs = static_cast<std::uint16_t>(csgsfs);
  out.segGs = static_cast<std::uint16_t>(csgsfs >> 16);
  out.segFs = static_cast<std::uint16_t>(csgsfs >> 32);
  out.eflags = static_cast<std::uint32_t>(reg(REG_EFL));
  // Rax to R15 and Rip lie one after another in the record, in this order.
  const int order[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI, REG_R8,
                       REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  static_assert(offsetof(Context, rip) - offsetof(Context, rax) == (std::size(order) - 1) * 8);
  std::uint64_t values[std::size(order)];
  for (std::size_t i = 0; i < std::size(order); ++i) values[i] = reg(order[i]);
  std::memcpy(reinterpret_cast<unsigned char*>(&out) + offsetof(Context, rax), values, sizeof values);
  if (mc.fpregs != nullptr) {
    static_assert(sizeof out.fltSave == sizeof *mc.fpregs);
    out.contextFlags |= md::kContextAmd64FloatingPoint;
    std::memcpy(out.fltSave, mc.fpregs, sizeof out.fltSave);
    out.mxCsr = mc.fpregs->mxcsr;
  }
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

// One line of /proc/self/maps: "low-high perms ...".
struct Mapping {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  bool readable = false;
  bool executable = false;
};

bool ParseMapping(const char* line, std::size_t length, Mapping& out) {
  const char* p = line;
  const char* end = line + length;
  out.low = ParseHex(p, end);
  if (p >= end || *p != '-') return false;
  ++p;
  out.high = ParseHex(p, end);
  if (end - p < 4 || *p != ' ') return false;
  out.readable = p[1] == 'r';
  out.executable = p[3] == 'x';
  return true;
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

// What the writer needs to know of the address space: read once per dump.
struct AddressSpace {
  std::uintptr_t stackEnd = 0;  // end of the readable mapping that holds the stack pointer, or 0
  Mapping executable[kMaxExecutableRanges];
  std::size_t executableCount = 0;

  bool IsCode(std::uintptr_t address) const {
    for (std::size_t i = 0; i < executableCount; ++i) {
      if (address >= executable[i].low && address < executable[i].high) return true;
    }
    return false;
  }
};

// A stack pointer in a guard page or past the stack's end (an overflow) finds no readable
// mapping, so the writer never reads memory that would fault.
void ReadAddressSpace(std::uintptr_t sp, AddressSpace& out) {
  ForEachMapsLine([&](const char* line, std::size_t length) {
    Mapping m;
    if (!ParseMapping(line, length, m)) return;
    if (m.readable && sp >= m.low && sp < m.high) out.stackEnd = m.high;
    if (m.executable && out.executableCount < kMaxExecutableRanges) out.executable[out.executableCount++] = m;
  });
}

md::MemoryDescriptor WriteStack(DumpWriter& out, std::uintptr_t sp, const AddressSpace& space) {
  md::MemoryDescriptor stack;
  stack.startOfMemoryRange = sp;
  if (space.stackEnd <= sp) return stack;
  const std::size_t size = space.stackEnd - sp < kMaxStackBytes ? space.stackEnd - sp : kMaxStackBytes;
  stack.memory = out.Append(reinterpret_cast<const void*>(sp), size);
  return stack;
}

// A word of the crashed thread's stack, read as it lies: the scan below reads every word,
// including those an address checker keeps as red zones between a frame's variables.
__attribute__((no_sanitize("address"))) std::uintptr_t StackWord(const std::uintptr_t* word) { return *word; }

// "#N 0x...\n" per frame, then a terminating zero: the instruction pointer, then each word of the
// saved stack that points into code.
md::LocationDescriptor WriteBacktrace(DumpWriter& out, std::uintptr_t ip, const md::MemoryDescriptor& stack,
                                      const AddressSpace& space) {
  const std::uint32_t rva = out.position();
  int frame = 0;
  const auto writeFrame = [&](std::uintptr_t address) {
    char line[48];
    CrashText text(line, sizeof line);
    text.Append("#").AppendDecimal(static_cast<std::uint64_t>(frame++)).Append(" 0x");
    text.AppendHex(address, static_cast<int>(sizeof address * 2)).Append("\n");
    out.Append(text.c_str(), text.size());
  };
  writeFrame(ip);
  const auto* word = reinterpret_cast<const std::uintptr_t*>(stack.startOfMemoryRange);
  for (std::size_t i = 0; i < stack.memory.dataSize / sizeof *word && frame < kMaxFrames; ++i) {
    const std::uintptr_t value = StackWord(word + i);
    if (space.IsCode(value)) writeFrame(value);
  }
  out.Append("", 1);
  return {out.position() - rva, rva};
}

md::LocationDescriptor WriteMaps(DumpWriter& out) {
  const std::uint32_t rva = out.position();
  ForEachMapsLine([&](const char* line, std::size_t length) { out.Append(line, length); });
  return {out.position() - rva, rva};
}

// The operating system's name and release as a minidump string (UTF-16 after its byte length).
std::uint32_t WriteVersionString(DumpWriter& out) {
  struct utsname names {};
  ::uname(&names);
  const char* parts[] = {names.sysname, " ", names.release, " ", names.version, " ", names.machine};
  std::uint32_t length = 0;
  for (const char* part : parts) length += static_cast<std::uint32_t>(std::strlen(part)) * 2;
  const std::uint32_t rva = out.AppendRecord(length).rva;
  for (const char* part : parts) {
    for (const char* c = part; *c != '\0'; ++c) out.AppendRecord(static_cast<std::uint16_t>(static_cast<unsigned char>(*c)));
  }
  out.AppendRecord(std::uint16_t{0});
  return rva;
}

md::LocationDescriptor WriteSystemInfo(DumpWriter& out) {
  md::SystemInfo info;
  info.csdVersionRva = WriteVersionString(out);
  info.processorArchitecture = kProcessorArchitecture;
  info.numberOfProcessors = g_processorCount;
  info.productType = 1;  // a workstation
  info.platformId = md::kPlatformLinux;
  return out.AppendRecord(info);
}

md::LocationDescriptor WriteThreadList(DumpWriter& out, const CrashReport& report, const md::MemoryDescriptor& stack,
                                       md::LocationDescriptor context) {
  md::ThreadList list;
  list.numberOfThreads = 1;
  list.threads[0].threadId = static_cast<std::uint32_t>(report.threadId);
  list.threads[0].stack = stack;
  list.threads[0].threadContext = context;
  return out.AppendRecord(list);
}

md::LocationDescriptor WriteMemoryList(DumpWriter& out, const md::MemoryDescriptor& stack) {
  md::MemoryList list;
  const bool hasStack = stack.memory.dataSize > 0;
  list.numberOfMemoryRanges = hasStack ? 1 : 0;
  list.ranges[0] = stack;
  return out.AppendRecord(list, hasStack ? sizeof list : sizeof list.numberOfMemoryRanges);
}

md::LocationDescriptor WriteException(DumpWriter& out, const CrashReport& report, md::LocationDescriptor context) {
  md::ExceptionStream stream;
  stream.threadId = static_cast<std::uint32_t>(report.threadId);
  stream.exceptionRecord.exceptionCode = static_cast<std::uint32_t>(report.signalNumber);
  stream.exceptionRecord.exceptionFlags = static_cast<std::uint32_t>(report.signalCode);
  stream.exceptionRecord.exceptionAddress = reinterpret_cast<std::uintptr_t>(report.faultAddress);
  stream.threadContext = context;
  return out.AppendRecord(stream);
}

}  // namespace

void SetUnhandledCrashFilter(const CrashFilter& filter) {
  g_filter = filter;
  g_utcOffsetSeconds = LocalUtcOffsetSeconds();
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  g_processorCount = static_cast<std::uint8_t>(cpus > 0 && cpus < 256 ? cpus : 255);
  PrepareDebugOutputForCrash();
  if (g_filter.prepare != nullptr) g_filter.prepare();
  PrepareThreadForCrash();

  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kFatalSignals) ::sigaction(sig, &action, nullptr);
  std::terminate_handler previous = std::set_terminate(OnTerminate);
  if (previous != OnTerminate) g_previousTerminate = previous;
}

void PrepareThreadForCrash() { thread_local const AltStack stack; }

UniqueFd CreateDumpFile(const char* path) {
  UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) SetLastErrorFromErrno();
  return fd;
}

bool WriteMiniDump(int fd, const CrashReport& report) {
  DumpWriter out(fd);
  out.Skip(sizeof(DumpLayout));

  Context context;
  FillContext(report.osContext, context);
  const md::LocationDescriptor contextAt = out.Append(&context, std::is_empty_v<Context> ? 0 : sizeof context);
  const Pointers at = CrashPointers(report.osContext);
  AddressSpace space;
  ReadAddressSpace(at.sp, space);
  const md::MemoryDescriptor stack = WriteStack(out, at.sp, space);

  DumpLayout layout;
  layout.header.numberOfStreams = kStreamCount;
  layout.header.streamDirectoryRva = offsetof(DumpLayout, directory);
  layout.header.timeDateStamp = static_cast<std::uint32_t>(::time(nullptr));
  layout.directory[0] = {md::kThreadListStream, WriteThreadList(out, report, stack, contextAt)};
  layout.directory[1] = {md::kExceptionStream, WriteException(out, report, contextAt)};
  layout.directory[2] = {md::kSystemInfoStream, WriteSystemInfo(out)};
  layout.directory[3] = {md::kMemoryListStream, WriteMemoryList(out, stack)};
  layout.directory[4] = {md::kCommentStreamA,
                         WriteBacktrace(out, at.ip, stack, space)};
  layout.directory[5] = {md::kLinuxMapsStream, WriteMaps(out)};
  out.WriteAt(0, &layout, sizeof layout);
  return out.ok();
}

// The writer is this layer: m_write only marks it ready.
MiniDumpWriter::MiniDumpWriter() : m_write(this) {}
MiniDumpWriter::~MiniDumpWriter() = default;
bool MiniDumpWriter::Write(int fd, const CrashReport& report) const { return WriteMiniDump(fd, report); }

}  // namespace platform
