// The system's number of the calling thread (the id that "Exit ThreadID" log lines name).
#pragma once

namespace platform {

int CurrentThreadId();

}  // namespace platform
