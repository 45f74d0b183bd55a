// The process's unhandled-crash filter and the minidump writer it uses (SetUnhandledExceptionFilter
// and MiniDumpWriteDump).
//
// On Linux a "crash" is one of the fatal signals SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, or a
// call of std::terminate (an exception nothing caught). The handler runs on an alternate stack, so
// that a stack overflow still reaches the filter. Before the filter runs, the default dispositions
// are restored, so a fault inside the filter ends the process the default way instead of looping,
// and an alarm bounds the filter's time. When the filter returns kCrashDumpWritten the process ends
// at once with the status 128 + signal number and without the default crash handling (no core
// file); otherwise the default handling follows (the signal is raised again; for std::terminate
// the previous terminate handler runs).
//
// The minidump is written in the minidump format: system information, the crashing thread with its
// registers (x86-64 context layout; other processors get no register context) and up to 32 KiB of
// its stack, the exception record (signal number as the code, si_code as the flags, the fault
// address), a comment stream with the backtrace's return addresses, and the memory map
// (/proc/self/maps) as a Linux maps stream. Writing uses no heap and only system calls that are
// safe in a signal handler, apart from the first backtrace, which the installation primes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/fd.h"

namespace platform {

// What the filter receives about the crash.
struct CrashReport {
  int signalNumber = 0;             // SIGABRT for std::terminate
  int signalCode = 0;               // si_code
  const void* faultAddress = nullptr;
  std::int32_t threadId = 0;
  const void* osContext = nullptr;  // the crashing thread's machine context (ucontext_t), for the writer
};

inline constexpr int kCrashContinueSearch = 0;  // no dump: the default handling follows
inline constexpr int kCrashDumpWritten = 1;     // dump written: end without the default handling

using CrashFilter = int (*)(const CrashReport& report);

// Installs `filter` for the fatal signals and std::terminate. Call it first in main, while the
// program has one thread; a later call replaces the filter.
void SetUnhandledCrashFilter(CrashFilter filter);

// Creates (or empties) the dump file at `path`, readable by its owner only, for writing; a link
// in the last component is not followed. Invalid on failure (last error set).
UniqueFd CreateDumpFile(const char* path);

// Writes a minidump of the calling process for `report` into `fd`. For use inside the filter.
bool WriteMiniDump(int fd, const CrashReport& report);

}  // namespace platform
