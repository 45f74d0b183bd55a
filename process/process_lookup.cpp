#include "process/process_lookup.h"

std::string GetProcessNameById(int) { return {}; }
int KillProcessById(int, const std::string&) { return 0; }
int KillOtherProcessByName(const std::string&, int) { return 0; }
int CountProcessByName(const std::string&) { return 0; }
platform::ProcessHandle FindUpdaterProcess() { return {}; }
