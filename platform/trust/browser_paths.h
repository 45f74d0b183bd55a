// Where the browsers of the user this process runs as keep their certificate databases.
//
// Firefox: "AppData"/Mozilla/Firefox when the variable AppData is set (tests use it), then
// $HOME/.mozilla/firefox; and also $XDG_CONFIG_HOME/mozilla/firefox (default
// $HOME/.config/mozilla/firefox), where recent releases put a new user's profiles. Each such
// folder may hold a profiles.ini.
//
// Chromium and Chrome: the user's NSS database, $HOME/.pki/nssdb, or
// $HOME/.local/share/pki/nssdb where only that one exists.
//
// The environment is read anew on every call.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The folders that may hold Firefox's profiles.ini, in order, without repeats. A folder whose
// base is unknown (no HOME), or whose path would not fit 260 bytes, is left out.
std::vector<std::string> GetFirefoxFolders();

// The folder of the user's Chromium NSS database (which may not exist yet); empty without HOME.
std::string GetChromiumNssDbFolder();

}  // namespace platform
