// The program entry of quillon: the service when started as one, otherwise a console command
// chosen by the first letter of the first argument ("i" install, "s" start, "u" uninstall).
#pragma once

#include <cstdint>

int QuillonMain(int argc, char** argv);

// The console start command: 0 once the service runs, 258 when it does not run after 29 polls a
// second apart, 6 when the service manager cannot be opened, otherwise the last error.
int StartServiceCommand();
