// Rootplant's crash dump writer: the filter that the program installs first, which writes a
// minidump of the process into the dump folder (GetDumpPath) as
// "Rootplant_YYYYMMDDhhmmss.dmp" (local time of the crash) and reports the file on the debugger
// output ("DUMP FILE[<path>]\n", and "DUMP FILE FAILED\n" when it cannot be created). The dump
// folder is not created: without it no dump is written and the default crash handling follows.
// The folder is read when the filter is installed: at the crash nothing may read the environment.
#pragma once

#include <string>

#include "platform/base/clock.h"
#include "platform/trust/crash.h"

// The dump file's path for a crash at local time `t`; empty when it would not fit 260 bytes.
std::string CrashDumpFileName(const std::string& dumpFolder, const platform::LocalTime& t);

// The filter, for platform::SetUnhandledCrashFilter.
extern const platform::CrashFilter RootplantCrashFilter;
