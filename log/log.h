// The diagnostic log of the service, and three small helpers every part of the system uses.
//
// Logging is off unless "set_log.ini" in the dump folder exists and its [PQuillon] USE_LOG is
// anything but exactly "OFF". The settings file is read again once a second (and at once after a
// change of the environment through platform::SetEnvironmentVariable, as AppData names the dump
// folder), so an edit takes effect, without a restart, for every call that starts a second after
// it; with logging off a call costs a coarse clock reading and is not formatted. Each call
// appends one time-stamped line to the daily file "[PQuillon]YYYY-MM-DD.log" in the dump folder
// and sends it to the debugger output. The folder is shared with other programs, so a line goes
// only into the process's own regular file, reached without a link; another file of that name
// (a link, another user's file) gets nothing.
//
// Formats follow the wvsprintf conversions: %c %d %i %u %x %X %s (with flags "-", "0", "#", a
// width, a precision, and the size prefixes h, l, ll), "%%"; no floating point. A text that comes
// from outside is always logged as the argument of "%s", never as the format. The texts of
// requests and replies (which may carry passwords and PINs) are never logged: only their length.
//
// Thread-safe: concurrent lines each land whole at the end of the file (an in-process lock around
// the append, plus a byte-range lock against other processes).
#pragma once

#include <cstdarg>
#include <string>

#define QUILLON_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

void WriteLog(const char* format, ...) QUILLON_PRINTF(1, 2);
void WriteLogV(const char* format, va_list args);

// Whether WriteLog writes now (the same reading of the settings file, without its debugger
// output): for paths that shape their work to what the log lines must show.
bool LogIsOn();

// While one lives on a thread, that thread's log calls take the switch as it was read when the
// hold began, without looking at the clock again. For short stretches of pure computation that
// make several log calls and wait for nothing (reading a frame, checking a request): an edit of
// the settings file still reaches every call that starts a second after it, give or take the
// stretch. Holds may nest.
class HeldLogSwitch {
 public:
  HeldLogSwitch();
  ~HeldLogSwitch();
  HeldLogSwitch(const HeldLogSwitch&) = delete;
  HeldLogSwitch& operator=(const HeldLogSwitch&) = delete;
};

// The dump folder: AppData + "\\OrvixSolutions\\Dump" (with the system's separator), without a
// trailing one.
std::string GetDumpPath();

// Makes the missing folders of the dump folder below AppData, ours and writable by us alone;
// folders that exist are left as they are. False when the dump folder cannot be reached.
bool MakeDumpFolder();

// The same as GetDumpPath without the heap, for a crash handler: into `out` (`size` bytes, terminated). False,
// with `out` empty, when it does not fit.
bool GetDumpPathInto(char* out, std::size_t size);

// Formats into `out` as a 260-byte path buffer would hold it: returns the character count, or -1
// with `out` emptied when the result would need 260 bytes or more.
int FormatPath(std::string& out, const char* format, ...) QUILLON_PRINTF(2, 3);

// The text block that describes the calling thread's last error, for the caller's source position:
// "[ERROR_NUM] = %d\n[ERROR_MSG] = %s\n[ERROR_FILE] = %s\n[ERROR_LINE] = %d". Empty when the
// block would not fit in 260 bytes. Call it right after the failed call.
std::string GetErrorText(const char* sourceFile, int line);

namespace logging {

inline constexpr std::size_t kMessageBufferSize = 1024;  // message and line cut at 1023
inline constexpr std::size_t kPathBufferSize = 260;

// The wvsprintf-style formatter behind WriteLog and FormatPath, without any length cut.
std::string FormatV(const char* format, va_list args);
std::string Format(const char* format, ...) QUILLON_PRINTF(1, 2);

}  // namespace logging
