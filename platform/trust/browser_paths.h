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
// On Windows: Firefox's folder is %AppData%\Mozilla\Firefox only, and Chrome and Edge read the
// machine's root store, so there is no Chromium database.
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

// The profile folder that profiles.ini's `path` names: an absolute path as it stands, a relative
// one appended to `firefoxFolder` (its forward slashes unchanged). Empty when the result would not
// fit 260 bytes.
std::string CombineProfilePath(const std::string& firefoxFolder, const std::string& path);

// The folders of the installed Firefox whose NSS opens its profiles, most likely first: on Windows
// the registry's HKLM\SOFTWARE\Mozilla\Mozilla Firefox\<version>\Main "Install Directory" (the
// 64-bit view, then the 32-bit one), then the same under HKCU for an installation of one user.
// Empty on Linux, where the program links NSS.
std::vector<std::string> GetFirefoxInstallFolders();

}  // namespace platform
