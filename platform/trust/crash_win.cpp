#include "platform/win/native_win.h"

#include "platform/trust/crash.h"

#include <dbghelp.h>

#include <atomic>
#include <exception>

namespace platform {
namespace {

using MiniDumpWriteDumpFunction = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                                PMINIDUMP_EXCEPTION_INFORMATION, PMINIDUMP_USER_STREAM_INFORMATION,
                                                PMINIDUMP_CALLBACK_INFORMATION);

// Raised by the terminate handler, so that an exception nothing caught reaches the filter too.
constexpr DWORD kUncaughtExceptionCode = 0xE0000001;

CrashFilter g_filter;
std::atomic<DWORD> g_crashingThread{0};

LocalTime LocalTimeNow() {
  SYSTEMTIME t{};
  ::GetLocalTime(&t);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

// Only the first crashing thread writes; another one that crashes meanwhile waits for the end.
bool ClaimCrash() {
  DWORD none = 0;
  const DWORD self = ::GetCurrentThreadId();
  if (g_crashingThread.compare_exchange_strong(none, self)) return true;
  if (none != self) ::Sleep(INFINITE);
  return false;  // the writer itself crashed: the default handling follows
}

LONG WINAPI UnhandledFilter(EXCEPTION_POINTERS* pointers) {
  if (g_filter.run == nullptr || !ClaimCrash()) return EXCEPTION_CONTINUE_SEARCH;
  CrashReport report;
  report.signalCode = static_cast<int>(pointers->ExceptionRecord->ExceptionCode);
  report.faultAddress = pointers->ExceptionRecord->ExceptionAddress;
  report.threadId = static_cast<std::int32_t>(::GetCurrentThreadId());
  report.osContext = pointers;
  report.localTime = LocalTimeNow();
  return g_filter.run(report) == kCrashDumpWritten ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH;
}

[[noreturn]] void RaiseUncaught() {
  ::RaiseException(kUncaughtExceptionCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  std::abort();
}

}  // namespace

void SetUnhandledCrashFilter(const CrashFilter& filter) {
  g_filter = filter;
  if (g_filter.prepare != nullptr) g_filter.prepare();
  ::SetUnhandledExceptionFilter(UnhandledFilter);
  std::set_terminate(RaiseUncaught);
}

void PrepareThreadForCrash() {}  // Windows runs the filter on the crashing thread's own stack

// Replaces a file of the same name; a link planted under that name is opened as itself, not followed.
UniqueFd CreateDumpFile(const char* path) {
  return UniqueFd(win::FromHandle(::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
}

bool WriteMiniDump(int fd, const CrashReport& report) { return MiniDumpWriter().Write(fd, report); }

// From the system folder only: a dbghelp.dll beside the program (in a downloads folder, say) is
// never loaded into a process that may run as administrator.
MiniDumpWriter::MiniDumpWriter() {
  HMODULE library = ::LoadLibraryExA("DBGHELP.DLL", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library == nullptr) return;
  m_library = library;
  m_write = reinterpret_cast<void*>(::GetProcAddress(library, "MiniDumpWriteDump"));
}

MiniDumpWriter::~MiniDumpWriter() {
  if (m_library != nullptr) ::FreeLibrary(static_cast<HMODULE>(m_library));
}

bool MiniDumpWriter::Write(int fd, const CrashReport& report) const {
  if (m_write == nullptr) return false;
  MINIDUMP_EXCEPTION_INFORMATION exception{};
  exception.ThreadId = ::GetCurrentThreadId();
  exception.ExceptionPointers = static_cast<EXCEPTION_POINTERS*>(const_cast<void*>(report.osContext));
  exception.ClientPointers = FALSE;
  const auto write = reinterpret_cast<MiniDumpWriteDumpFunction>(m_write);
  return write(::GetCurrentProcess(), ::GetCurrentProcessId(), win::ToHandle(fd), MiniDumpNormal,
               report.osContext != nullptr ? &exception : nullptr, nullptr, nullptr) != FALSE;
}

}  // namespace platform
