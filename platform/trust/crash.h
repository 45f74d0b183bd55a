// The process's unhandled-crash filter and the minidump writer it uses (SetUnhandledExceptionFilter
// and MiniDumpWriteDump).
//
// On Linux a "crash" is one of the fatal signals SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, or a
// call of std::terminate (an exception nothing caught). The handler runs on the thread's alternate
// stack, so that a stack overflow still reaches the filter: the installing thread gets one, and
// every thread the program starts gets its own by calling PrepareThreadForCrash first.
//
// Only the first crashing thread runs the filter; any other thread that crashes meanwhile waits
// in its handler until the process ends. A second crash of the first thread (inside the filter)
// ends the process the default way. An alarm bounds the filter's time. When the filter returns
// kCrashDumpWritten the process ends at once with the status 128 + signal number and without the
// default crash handling (no core file); otherwise the default handling follows (the signal is
// raised again; for std::terminate the previous terminate handler runs).
//
// Everything that runs at the crash is safe in a signal handler: no heap, no locks, no stdio, no
// time-zone reading. What needs those (the zone offset, the filter's own preparation) is done at
// installation.
//
// The minidump holds system information, the crashing thread with its registers (x86-64 context
// layout; other processors get no register context) and up to 32 KiB of its stack, the exception
// record (signal number as the code, si_code as the flags, the fault address), a comment stream
// with a backtrace (the instruction pointer, then the return-address candidates found in the saved
// stack: no unwinder runs at the crash, since it may take the loader's lock), and the memory map
// (/proc/self/maps) as a Linux maps stream.
#pragma once

#include <cstdint>

#include "platform/base/clock.h"
#include "platform/base/fd.h"

namespace platform {

// What the filter receives about the crash. On Windows the crash is an exception nothing handled:
// signalNumber is 0, signalCode the exception code, and osContext its EXCEPTION_POINTERS.
struct CrashReport {
  int signalNumber = 0;             // SIGABRT for std::terminate
  int signalCode = 0;               // si_code
  const void* faultAddress = nullptr;
  std::int32_t threadId = 0;
  const void* osContext = nullptr;  // the crashing thread's machine context (ucontext_t), for the writer
  LocalTime localTime;              // the time of the crash in the zone offset read at installation
};

inline constexpr int kCrashContinueSearch = 0;  // no dump: the default handling follows
inline constexpr int kCrashDumpWritten = 1;     // dump written: end without the default handling

struct CrashFilter {
  // Called once at installation: reads and formats what `run` will need, which may not allocate.
  void (*prepare)() = nullptr;
  // Called at the crash, in the signal handler: kCrashDumpWritten or kCrashContinueSearch.
  int (*run)(const CrashReport& report) = nullptr;
};

// Installs `filter` for the fatal signals and std::terminate. Call it first in main, while the
// program has one thread; a later call replaces the filter.
void SetUnhandledCrashFilter(const CrashFilter& filter);

// Gives the calling thread an alternate signal stack of its own, released when the thread ends.
// Every thread the program starts calls it first; calling it again does nothing.
void PrepareThreadForCrash();

// Creates (or empties) the dump file at `path`, readable by its owner only, for writing; a link
// in the last component is not followed. Invalid on failure (last error set).
UniqueFd CreateDumpFile(const char* path);

// Writes a minidump of the calling process for `report` into `fd`. Safe in the filter.
bool WriteMiniDump(NativeHandle fd, const CrashReport& report);

// The debug-help library's minidump writer for one crash, loaded when this is made and released
// when it goes (on Windows dbghelp.dll, loaded from the system folder only at the crash, so the
// program runs where it is missing). On Linux the writer is this layer and always ready.
class MiniDumpWriter {
 public:
  MiniDumpWriter();
  MiniDumpWriter(const MiniDumpWriter&) = delete;
  MiniDumpWriter& operator=(const MiniDumpWriter&) = delete;
  ~MiniDumpWriter();

  bool ready() const { return m_write != nullptr; }

  // A minidump of the process for `report` into `fd`; false when not ready or not written.
  bool Write(int fd, const CrashReport& report) const;

 private:
  void* m_library = nullptr;
  void* m_write = nullptr;
};

}  // namespace platform
