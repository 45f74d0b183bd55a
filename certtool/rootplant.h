// Rootplant: installs the service's local certificate authority into the machine's trust store
// and the user's browser databases ("i"), or takes it out again ("u").
//
// The first character of the first argument chooses, case-sensitively: "i" install, "u"
// uninstall, anything else (or an empty argument) nothing. The result is the exit code:
//   no argument                                        -1
//   the system store cannot be opened or changed       its error code (2 missing folder, 5 no right, ...)
//   install: no Firefox profiles.ini anywhere          -1 (the authority is in the system store)
//   under sudo: the user's browser work failed         1067 (the system store was changed)
//   otherwise                                          0, whatever happened in single profiles
// A failure in the system store stops the run before any browser database is touched. Uninstall
// takes out every certificate with the authority's subject, not only the first.
#pragma once

// ERROR_PROCESS_ABORTED: the child that does the sudo user's browser databases could not take
// that user's identity, or ended (a crash, a kill) without a result.
inline constexpr int kBrowserPassFailed = 1067;

int RootplantMain(int argc, char** argv);

// The two commands (the crash filter is installed by RootplantMain).
int InstallCommand();
int UninstallCommand();
