#!/usr/bin/env python3
"""The Windows installer (quillon-<version>-setup.exe, as tools/package.sh makes it) under Wine, in
a Wine prefix and network namespace of its own, as an administrator deploys it silently. One prefix
goes through the whole life, since each step starts from what the one before left:

  wrong folder /D= naming a folder not called Quillon is refused with 87 (the service finds the
               products in the folder above its own), before anything is laid out.
  failed step  QVLSHSVC is already registered from another folder, and the administrator has put a
               quillon.ini into the installation folder beforehand: /S ends with 1073 and leaves the
               machine as it was (the folder holds that quillon.ini alone, the other registration
               is untouched, no authority in the ROOT store, no uninstall entry).
  install      /S installs: the files, quillon.ini as the administrator left it (its access list
               set: the log shows it, as Wine keeps none), the service registered and running and answering
               over ws and wss, the authority once in the ROOT store, the uninstall entry.
  upgrade      the next version's /S over it keeps an edited quillon.ini; the service answers
               again, and the store holds the authority once.
  removal      uninstall.exe /S leaves no service, no authority, no program files, no entry.

Usage: windows_installer_test.py --installers DIR --build-win BUILD_WIN
  DIR/current and DIR/next hold the installers of two versions (tests/packaging/build_packages.sh).
Skipped (77) where an installer, the Windows build or Wine is missing."""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "windows"))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import wine_service  # noqa: E402
from e2e_common import ORIGIN, check, fail  # noqa: E402
from service_under_wine import check_exchanges  # noqa: E402

SUBJECT = "CN=OrvixSolutions LocalCA, OU=OpsDesk, O=OrvixSolutions, C=KR"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillon"
SERVICE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\QVLSHSVC"
INSTALL_DIR = "C:\\Program Files\\OrvixSolutions\\Quillon"
# Wine 8 keeps no access list on a file (only Unix mode bits derived from it), so the list cannot
# be read back here: the installer's log shows that the call that sets it succeeded.
ACL_STEP = "quillon.ini: access for Administrators and SYSTEM only\r\n  result: 0\r\n"
SEEDED_SETTINGS = ("[Quillon]\r\nAllowedOrigins=%s\r\n" % ORIGIN).encode()
EDITED_SETTINGS = SEEDED_SETTINGS + b"; edited by the administrator before the upgrade\r\n"
ERROR_SERVICE_EXISTS = 1073
ERROR_INVALID_PARAMETER = 87


class Prefix(wine_service.WinePrefix):
    """A booted prefix with nothing of ours in it but the switched-on logs."""

    def _install_files(self):
        dump = self.dump_folder()
        os.makedirs(dump, exist_ok=True)
        with open(os.path.join(dump, "set_log.ini"), "w", newline="") as f:
            f.write("[PQuillon]\r\nUSE_LOG=ON\r\n")

    def install_dir(self, *parts):
        return self.drive_c("Program Files", "OrvixSolutions", "Quillon", *parts)

    def registry_value(self, key, name):
        """The value's text, or None when the key or value is missing."""
        status, out = self.wine("reg", "query", key, "/v", name)
        if status != 0:
            return None
        for line in out.splitlines():
            fields = line.split(None, 2)
            if len(fields) == 3 and fields[0].lower() == name.lower():
                return fields[2].strip()
        return None

    def authorities(self, build_win):
        status, out = self.wine(os.path.join(build_win, "rootplant_tests", "root_store_reader.exe"), "list")
        check(status == 0, "the reader lists the ROOT store")
        return [line for line in out.splitlines() if line.strip().partition("|")[2].lower() == SUBJECT.lower()]

    def setup(self, installer):
        status, out = self.wine(installer, "/S", timeout=300)
        return status, out


def installer_in(folder):
    found = glob.glob(os.path.join(folder, "quillon-*-setup.exe"))
    if len(found) != 1:
        wine_service.skip("no single installer in %s (%s)" % (folder, found))
    version = re.match(r"quillon-(.*)-setup\.exe$", os.path.basename(found[0])).group(1)
    return found[0], version


def read(path):
    with open(path, "rb") as f:
        return f.read()


def windows_log(prefix, name="quillon-*.log"):
    """The installer's and uninstaller's own logs, in the installing account's temporary folder."""
    logs = sorted(glob.glob(prefix.drive_c("users", "**", name), recursive=True))
    text = ""
    for path in logs:
        with open(path, "rb") as f:
            text += f.read().decode("utf-8", "replace")
    return text


def check_status(prefix, status, code, what):
    if status != code & 0xFF:
        fail("%s: exit status %d, expected %d\n%s" % (what, status, code & 0xFF, windows_log(prefix)[-4000:]))
    print("ok: %s: exit status %d" % (what, status))


def case_wrong_folder(prefix, installer):
    status, _ = prefix.wine(installer, "/S", "/D=C:\\Programs\\Bridge", timeout=300)
    check_status(prefix, status, ERROR_INVALID_PARAMETER, "setup /S into a folder not called Quillon is refused")
    check(not os.path.exists(prefix.drive_c("Programs")), "nothing was laid out there")


def case_failed_step(prefix, installer, build_win):
    os.makedirs(prefix.drive_c("Other"))
    shutil.copy(os.path.join(build_win, "quillon.exe"), prefix.drive_c("Other"))
    status, out = prefix.wine("C:\\Other\\quillon.exe", "i")
    check(status == 0, "another quillon.exe registers QVLSHSVC from C:\\Other (%s)" % out.strip())
    os.makedirs(prefix.install_dir())
    with open(prefix.install_dir("quillon.ini"), "wb") as f:
        f.write(SEEDED_SETTINGS)

    status, _ = prefix.setup(installer)
    check_status(prefix, status, ERROR_SERVICE_EXISTS, "setup /S with QVLSHSVC registered from elsewhere fails")
    check(sorted(os.listdir(prefix.install_dir())) == ["quillon.ini"],
          "the installation folder holds only what was there (%s)" % os.listdir(prefix.install_dir()))
    check(read(prefix.install_dir("quillon.ini")) == SEEDED_SETTINGS, "the administrator's quillon.ini is untouched")
    path = prefix.registry_value(SERVICE_KEY, "ImagePath") or ""
    check("C:\\Other\\quillon.exe" in path, "QVLSHSVC still runs C:\\Other\\quillon.exe (%s)" % path)
    check(prefix.authorities(build_win) == [], "no authority was left in the ROOT store")
    check(prefix.registry_value(UNINSTALL_KEY, "DisplayVersion") is None, "no uninstall entry was left")

    status, out = prefix.wine("C:\\Other\\quillon.exe", "u")
    check(status == 0, "the other registration is removed (%s)" % out.strip())
    check(wine_service.wait_until(lambda: prefix.registry_value(SERVICE_KEY, "ImagePath") is None, 30),
          "the other QVLSHSVC is gone")


def check_installed(prefix, build_win, version, settings, what):
    for name in ("quillon.exe", "Rootplant.exe", "quillon.ini", "uninstall.exe"):
        check(os.path.isfile(prefix.install_dir(name)), "%s: %s is installed" % (what, name))
    check(read(prefix.install_dir("quillon.exe")) == read(os.path.join(build_win, "quillon.exe")),
          "%s: quillon.exe is the Windows build's" % what)
    check(read(prefix.install_dir("Rootplant.exe")) == read(os.path.join(build_win, "rootplant.exe")),
          "%s: Rootplant.exe is the Windows build's rootplant.exe" % what)
    check(read(prefix.install_dir("quillon.ini")) == settings, "%s: quillon.ini is the administrator's" % what)
    last_run = windows_log(prefix, "quillon-setup.log").rpartition(": installing into ")[2]
    if ACL_STEP not in last_run:
        fail("%s: the run did not set quillon.ini's access list:\n%s" % (what, last_run[-3000:]))
    print("ok: %s: the run set quillon.ini's access list (administrators and SYSTEM only)" % what)
    path = prefix.registry_value(SERVICE_KEY, "ImagePath") or ""
    check(path == '"%s\\quillon.exe"' % INSTALL_DIR, "%s: QVLSHSVC runs the installed program (%s)" % (what, path))
    check(len(prefix.authorities(build_win)) == 1, "%s: the authority is in the ROOT store once" % what)
    check(prefix.registry_value(UNINSTALL_KEY, "DisplayVersion") == version,
          "%s: the uninstall entry names version %s" % (what, version))
    check(wine_service.wait_until(lambda: not wine_service.ports_closed(), 30), "%s: the service listens" % what)
    check_exchanges(os.path.join(build_win, "certs", "quillon-ca.pem"))


def case_removal(prefix, build_win):
    status, out = prefix.wine(INSTALL_DIR + "\\uninstall.exe", "/S")
    check(status == 0, "uninstall.exe /S starts the removal (%s)" % out.strip())
    # The uninstaller runs on from a copy of itself in the temporary folder.
    base = prefix.drive_c("Program Files", "OrvixSolutions")
    if not wine_service.wait_until(lambda: not os.path.exists(base), 120):
        fail("program files are left after the removal: %s\n%s" % (list(os.walk(base)), windows_log(prefix)[-4000:]))
    print("ok: removal: no program files are left")
    check(prefix.registry_value(SERVICE_KEY, "ImagePath") is None, "removal: no service QVLSHSVC")
    check(wine_service.wait_until(wine_service.ports_closed, 30), "removal: the ports are closed")
    check(prefix.authorities(build_win) == [], "removal: no authority in the ROOT store")
    check(prefix.registry_value(UNINSTALL_KEY, "DisplayVersion") is None, "removal: no uninstall entry")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--installers", required=True, help="folder with current/ and next/ installers")
    parser.add_argument("--build-win", required=True, help="the build folder of tools/build-windows.sh")
    args = parser.parse_args()
    build_win = os.path.abspath(args.build_win)
    wine_service.require(build_win)
    for program in ("rootplant.exe", os.path.join("rootplant_tests", "root_store_reader.exe")):
        if not os.path.isfile(os.path.join(build_win, program)):
            wine_service.skip("%s/%s is not built (bash tools/build-windows.sh builds it)" % (build_win, program))
    current, current_version = installer_in(os.path.join(args.installers, "current"))
    upgrade, next_version = installer_in(os.path.join(args.installers, "next"))
    wine_service.in_own_netns()
    started = time.time()
    with Prefix(build_win) as prefix:
        case_wrong_folder(prefix, current)
        case_failed_step(prefix, current, build_win)

        status, _ = prefix.setup(current)
        check_status(prefix, status, 0, "setup /S installs version %s" % current_version)
        check_installed(prefix, build_win, current_version, SEEDED_SETTINGS, "install")

        with open(prefix.install_dir("quillon.ini"), "ab") as f:
            f.write(EDITED_SETTINGS[len(SEEDED_SETTINGS):])
        status, _ = prefix.setup(upgrade)
        check_status(prefix, status, 0, "setup /S of version %s upgrades" % next_version)
        check_installed(prefix, build_win, next_version, EDITED_SETTINGS, "upgrade")

        case_removal(prefix, build_win)
    print("Windows installer under Wine: passed in %.0f s" % (time.time() - started), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
