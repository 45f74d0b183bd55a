"""rootplant.exe under Wine, each case in a Wine prefix and a network namespace of its own:

  store      `i` puts the authority into the local machine's ROOT store (as the store reader,
             root_store_reader.exe, lists it), a second `i` leaves one copy, and `u` takes out
             every certificate with the authority's subject, in any letter case (one the reader
             added first included).
  firefox    a Firefox profile handled through a stand-in nss3.dll: the Windows Firefox cannot be
             installed here, so the DLL registered as the installed Firefox's is ours, and it
             records every NSS call with its arguments. Checked: the profile's database opened,
             the authority imported under its nickname and with its trust on `i`, deleted on `u`
             (and a copy of it under another nickname, by its subject).
  nofirefox  no profiles.ini: `i` still adds the authority, and exits with -1; `u` exits with 0.
  crash      the crash test build (Rootplant's filter installed as the program does, then a fault)
             leaves Rootplant_YYYYMMDDhhmmss.dmp in the dump folder, which dbghelp reads back
             (exception, threads, modules), and the "DUMP FILE[...]" debugger line.

Skipped when the Windows build, Wine or a network namespace is missing."""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from e2e_common import SKIP, check  # noqa: E402

SUBJECT = "CN=OrvixSolutions LocalCA, OU=OpsDesk, O=OrvixSolutions, C=KR"
NICKNAME = "OrvixSolutionsCA"
FIREFOX_KEY = r"HKLM\SOFTWARE\Mozilla\Mozilla Firefox"
FIREFOX_VERSION = "120.0 (x64 en-US)"
INSIDE = "ROOTPLANT_WINE_TEST_INSIDE"


class Wine:
    def __init__(self, prefix):
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
                        WINEARCH="win64")
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        self.prefix = prefix

    def run(self, *args, debug=""):
        env = dict(self.env, WINEDEBUG="-all" + debug)
        result = subprocess.run(["wine"] + list(args), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, errors="replace", timeout=300)
        return result.returncode, result.stdout, result.stderr

    def unix_path(self, windows_path):
        out = subprocess.run(["winepath", "-u", windows_path], env=self.env, stdout=subprocess.PIPE, text=True,
                             stderr=subprocess.DEVNULL, timeout=120).stdout.strip()
        return out

    def app_data(self):
        _, out, _ = self.run("cmd", "/c", "echo", "%APPDATA%")
        return out.strip()


def windows_path(unix_path):
    return "Z:" + unix_path.replace("/", "\\")


def exit_code(code):
    """A Windows exit code as the Unix status that Wine gives it (its low 8 bits)."""
    return code & 0xFF


def root_entries(wine, tests_dir):
    code, out, _ = wine.run(os.path.join(tests_dir, "root_store_reader.exe"), "list")
    check(code == 0, "the reader lists the ROOT store")
    entries = []
    for line in out.splitlines():
        thumbprint, _, subject = line.strip().partition("|")
        entries.append((thumbprint, subject))
    return entries


def authority_entries(wine, tests_dir):
    return [e for e in root_entries(wine, tests_dir) if e[1].lower() == SUBJECT.lower()]


def thumbprint(der_path):
    out = subprocess.run(["openssl", "x509", "-inform", "DER", "-in", der_path, "-noout", "-fingerprint", "-sha1"],
                         stdout=subprocess.PIPE, text=True, check=True).stdout
    return out.strip().split("=", 1)[1].replace(":", "").upper()


def make_same_subject_upper_case(folder):
    """A self-signed certificate of another key whose subject differs from the authority's only in letter case."""
    key, der = os.path.join(folder, "other.key"), os.path.join(folder, "other.der")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-outform", "DER", "-out", der, "-days", "30",
                    "-subj", "/C=KR/O=ORVIXSOLUTIONS/OU=OPSDESK/CN=ORVIXSOLUTIONS LOCALCA"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return der


def case_store(wine, args, scratch):
    rootplant, tests_dir = args.rootplant, args.tests_dir
    ca = thumbprint(args.ca)
    check(authority_entries(wine, tests_dir) == [], "a fresh prefix has no authority in ROOT")
    other = make_same_subject_upper_case(scratch)
    code, _, _ = wine.run(os.path.join(tests_dir, "root_store_reader.exe"), "add", windows_path(other))
    check(code == 0, "the reader adds a certificate of the same subject in other letter case")

    code, _, _ = wine.run(rootplant, "i")
    check(code == exit_code(-1), "i without Firefox exits with -1 (got %d)" % code)
    found = authority_entries(wine, tests_dir)
    check([t for t, _ in found].count(ca) == 1, "i: the authority is in the local machine's ROOT store once")
    check((ca, SUBJECT) in found, "i: its subject reads %r" % SUBJECT)

    code, _, _ = wine.run(rootplant, "install")
    check(code == exit_code(-1), "install again exits as the first")
    check([t for t, _ in authority_entries(wine, tests_dir)].count(ca) == 1, "twice: still one copy")

    code, _, _ = wine.run(rootplant, "I")
    check(code == 0, "I (upper case) does nothing and exits with 0")

    code, _, _ = wine.run(rootplant, "u")
    check(code == 0, "u exits with 0 (got %d)" % code)
    left = authority_entries(wine, tests_dir)
    check(left == [], "u: no certificate of the authority's subject is left (%s)" % left)

    code, _, _ = wine.run(rootplant, "update")
    check(code == 0, "u again, with nothing to remove, exits with 0")
    code, _, _ = wine.run(rootplant)
    check(code == exit_code(-1), "no argument exits with -1")


def register_firefox(wine, install_dir_windows):
    for args in ([FIREFOX_KEY, "/v", "CurrentVersion", "/d", FIREFOX_VERSION],
                 [FIREFOX_KEY + "\\" + FIREFOX_VERSION + "\\Main", "/v", "Install Directory", "/d", install_dir_windows]):
        code, _, err = wine.run("reg", "add", *args, "/f", "/reg:64")
        check(code == 0, "registry: %s (%s)" % (args[0], err.strip()))


def read_calls(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        return [line.rstrip("\n").split("|") for line in f if line.strip()]


def case_firefox(wine, args, scratch):
    install_dir = os.path.join(wine.prefix, "drive_c", "Program Files", "Mozilla Firefox")
    os.makedirs(install_dir)
    shutil.copy(os.path.join(args.tests_dir, "nss3.dll"), install_dir)
    register_firefox(wine, r"C:\Program Files\Mozilla Firefox")
    app_data = wine.app_data()
    firefox_win = app_data + "\\Mozilla\\Firefox"
    firefox = wine.unix_path(firefox_win)
    profile = os.path.join(firefox, "Profiles", "abcd1234.default-release")
    os.makedirs(profile)
    with open(os.path.join(firefox, "profiles.ini"), "w") as f:
        f.write("[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=default-release\nIsRelative=1\n"
                "Path=Profiles/abcd1234.default-release\nDefault=1\n")
    profile_win = firefox_win + "\\Profiles/abcd1234.default-release"
    calls_file = os.path.join(install_dir, "nss_calls.txt")
    with open(args.ca, "rb") as f:
        ca_hex = f.read().hex()

    code, _, _ = wine.run(args.rootplant, "i")
    check(code == 0, "i with a Firefox profile exits with 0 (got %d)" % code)
    calls = read_calls(calls_file)
    for call in calls:
        print("  i:", "|".join(call)[:160])
    check(["NSS_Initialize", profile_win, "", "", "secmod.db", "0x30"] in calls,
          "the profile's database is opened at %s, no prefixes, secmod.db, flags 0x30" % profile_win)
    check(["PK11_Authenticate", "internal", "1", "null"] in calls, "the internal key slot is logged in, no password context")
    check(["CERT_DecodeCertFromPackage", ca_hex] in calls, "the authority's DER certificate is decoded")
    check(["CERT_DecodeTrustString", "C,,", "zeroed"] in calls, "trust \"C,,\" decoded into a zeroed record")
    check(["PK11_ImportCert", "internal", "0", NICKNAME, "0"] in calls,
          "imported into the internal slot as %s, no key, without trust" % NICKNAME)
    check(["CERT_ChangeCertTrust", "default", "0x18,0x0,0x0"] in calls, "its trust set: a trusted CA for TLS servers only")
    check(calls and calls[-1] == ["NSS_Shutdown"], "NSS shut down at the end")
    stored = os.path.join(profile, "standin-%s.der" % NICKNAME)
    check(os.path.exists(stored), "the stand-in's database holds the certificate")

    # An earlier import under another nickname: taken out by its subject.
    shutil.copy(stored, os.path.join(profile, "standin-Imported by hand.der"))
    os.remove(calls_file)
    code, _, _ = wine.run(args.rootplant, "u")
    check(code == 0, "u exits with 0 (got %d)" % code)
    calls = read_calls(calls_file)
    for call in calls:
        print("  u:", "|".join(call)[:160])
    check(calls[:1] == [["NSS_Initialize", profile_win, "", "", "secmod.db", "0x30"]], "u opens the same database")
    check(["PK11_FindCertsFromNickname", NICKNAME] in calls, "u looks the authority up by its nickname")
    check(["SEC_DeletePermCertificate", NICKNAME] in calls, "u deletes it")
    check(["SEC_DeletePermCertificate", "Imported by hand"] in calls, "u deletes the copy of the same subject")
    check(glob.glob(os.path.join(profile, "standin-*.der")) == [], "nothing of the authority is left in the profile")


def case_nofirefox(wine, args, scratch):
    app_data = wine.unix_path(wine.app_data())
    check(not os.path.exists(os.path.join(app_data, "Mozilla", "Firefox", "profiles.ini")), "no profiles.ini")
    code, _, _ = wine.run(args.rootplant, "i")
    check(code == exit_code(-1), "i without Firefox exits with -1 (got %d)" % code)
    check(thumbprint(args.ca) in [t for t, _ in authority_entries(wine, args.tests_dir)],
          "the authority was added to ROOT all the same")
    code, _, _ = wine.run(args.rootplant, "u")
    check(code == 0, "u without Firefox exits with 0 (got %d)" % code)


def case_crash(wine, args, scratch):
    dump_dir = os.path.join(wine.unix_path(wine.app_data()), "OrvixSolutions", "Dump")
    os.makedirs(dump_dir)
    probe = os.path.join(args.tests_dir, "rootplant_crashtest.exe")
    reader = os.path.join(args.tests_dir, "read_minidump.exe")
    for mode in ("segv", "threads", "terminate"):
        for name in os.listdir(dump_dir):
            os.remove(os.path.join(dump_dir, name))
        code, _, err = wine.run(probe, mode, debug=",+debugstr")
        names = os.listdir(dump_dir)
        check(len(names) == 1, "%s: one dump (exit %d)" % (mode, code))
        check(re.fullmatch(r"Rootplant_\d{14}\.dmp", names[0]) is not None, "%s: named %s" % (mode, names[0]))
        check("DUMP FILE[" in err and names[0] in err, "%s: the debugger line names the file" % mode)
        code, out, _ = wine.run(reader, windows_path(os.path.join(dump_dir, names[0])))
        print(out, end="")
        check(code == 0, "%s: dbghelp reads the dump back" % mode)
        check("exception:" in out and "thread " in out and "module:" in out,
              "%s: it has the exception, the threads and the modules" % mode)


CASES = {"store": case_store, "firefox": case_firefox, "nofirefox": case_nofirefox, "crash": case_crash}


def run_inside(args):
    subprocess.run(["ip", "link", "set", "lo", "up"], stderr=subprocess.DEVNULL)
    with tempfile.TemporaryDirectory() as scratch:
        wine = Wine(os.path.join(scratch, "wine"))
        boot = subprocess.run(["wineboot", "-i"], env=wine.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, errors="replace", timeout=300)
        check(boot.returncode == 0, "wineboot -i: " + boot.stdout[-500:])
        subprocess.run(["wineserver", "-w"], env=wine.env, timeout=300)
        try:
            CASES[args.case](wine, args, scratch)
        finally:
            subprocess.run(["wineserver", "-k"], env=wine.env, stderr=subprocess.DEVNULL)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--build-win", required=True)
    args = parser.parse_args()
    args.rootplant = os.path.join(args.build_win, "rootplant.exe")
    args.tests_dir = os.path.join(args.build_win, "rootplant_tests")
    args.ca = os.path.join(args.build_win, "certs", "quillon-ca.der")
    if os.environ.get(INSIDE):
        return run_inside(args)
    if not os.path.exists(args.rootplant) or not os.path.isdir(args.tests_dir):
        print("skipped: %s is not built (bash tools/build-windows.sh builds it)" % args.rootplant)
        return SKIP
    if not shutil.which("wine") or not shutil.which("wineboot"):
        print("skipped: Wine is not installed (tools/setup-windows.sh installs it)")
        return SKIP
    for isolate in (["unshare", "-n"], ["unshare", "-rn"]):
        if subprocess.run(isolate + ["true"], stderr=subprocess.DEVNULL).returncode == 0:
            break
    else:
        print("skipped: no network namespace can be made here")
        return SKIP
    env = dict(os.environ, **{INSIDE: "1"})
    return subprocess.run(isolate + [sys.executable] + sys.argv, env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
