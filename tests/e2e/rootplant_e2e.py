"""The real rootplant against a system anchors folder in a temporary root and real NSS databases
made by certutil in a temporary HOME: the command letters and exit codes, the anchors folder
(one copy, every case-insensitive subject match removed, the update command), the Firefox
profiles of profiles.ini (relative and absolute paths, a gap, twelve sections, a master password),
the Chromium database, the work done as SUDO_USER under sudo, and that work's child failing."""
import argparse
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from e2e_common import SKIP, check, tool  # noqa: E402

NICKNAME = "OrvixSolutionsCA"
AUTHORITY_SUBJECT = "/C=KR/O=OrvixSolutions/OU=OpsDesk/CN=OrvixSolutions LocalCA"
BROWSER_PASS_FAILED = 1067
ARGS = None


class Machine:
    """A temporary root with the anchors folder, a HOME and an AppData folder."""

    def __init__(self, root):
        self.root = root
        self.anchors = os.path.join(root, "anchors")
        self.home = os.path.join(root, "home")
        self.app_data = os.path.join(root, "appdata")
        self.firefox = os.path.join(self.app_data, "Mozilla", "Firefox")
        self.updates = os.path.join(root, "updates")
        for folder in (self.anchors, self.home, self.app_data):
            os.makedirs(folder)

    def env(self, **extra):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "AppData": self.app_data,
               "ROOTPLANT_ANCHOR_DIR": self.anchors,
               "ROOTPLANT_UPDATE_COMMAND": "/bin/sh -c \"echo run >> '%s'\"" % self.updates}
        env.update(extra)
        return {k: v for k, v in env.items() if v is not None}

    def run(self, *argv, user=None, **extra):
        kwargs = {"user": user, "group": user, "extra_groups": []} if user is not None else {}
        p = subprocess.run([ARGS.rootplant, *argv], env=self.env(**extra), capture_output=True, text=True,
                           timeout=120, **kwargs)
        return p.returncode, p.stdout, p.stderr

    def anchor_files(self):
        return sorted(os.listdir(self.anchors))

    def update_runs(self):
        return open(self.updates).read().count("run") if os.path.exists(self.updates) else 0

    def profiles(self, sections, folder=None):
        folder = folder or self.firefox
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "profiles.ini"), "w") as f:
            f.write("[General]\nStartWithLastProfile=1\n\n")
            for number, path in sections:
                f.write("[Profile%d]\nName=p%d\nIsRelative=%d\nPath=%s\n\n" % (number, number, 0 if path.startswith("/") else 1, path))


def certutil(*argv):
    return subprocess.run([tool("certutil"), *argv], capture_output=True, text=True, check=True).stdout


def make_db(folder, password=None):
    os.makedirs(folder, exist_ok=True)
    if password is None:
        certutil("-N", "-d", "sql:" + folder, "--empty-password")
    else:
        pwfile = os.path.join(folder, "..", os.path.basename(folder) + ".pw")
        with open(pwfile, "w") as f:
            f.write(password + "\n")
        certutil("-N", "-d", "sql:" + folder, "-f", pwfile)
    return folder


def trust(folder):
    """The trust flags of the authority in the database at folder, or None."""
    if not os.path.exists(os.path.join(folder, "cert9.db")):
        return None
    for line in certutil("-L", "-d", "sql:" + folder).splitlines():
        m = re.match(r"^%s\s+(\S+)\s*$" % NICKNAME, line)
        if m:
            return m.group(1)
    return None


def nicknames(folder):
    """The nicknames of the certificates in the database at folder."""
    lines = certutil("-L", "-d", "sql:" + folder).splitlines()[4:]
    return sorted(re.sub(r"\s+\S+\s*$", "", line) for line in lines if line.strip())


def make_cert(path, subject):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-subj", subject, "-days", "2", "-keyout", "/dev/null", "-out", path],
                   check=True, capture_output=True)


def test_command_letters(m):
    code, _, err = m.run()
    check(code == 255 and "no command" in err, "no argument: exit code -1")
    for arg in ("I", "x", "", "Uninstall"):
        code, out, _ = m.run(arg)
        check(code == 0 and out == "", "%r does nothing and exits with 0" % arg)
    check(m.anchor_files() == [] and not os.path.exists(os.path.join(m.home, ".pki")), "nothing was changed")
    code, out, err = m.run("ix")
    check(code == 255 and out == "" and "profiles.ini" in err, "'ix' installs; without Firefox it exits with -1")
    files = m.anchor_files()
    check(len(files) == 1 and re.fullmatch(r"[0-9A-F]{40}\.crt", files[0]) is not None, "one <thumbprint>.crt")
    with open(os.path.join(m.anchors, files[0])) as f:
        pem = f.read()
    with open(os.path.join(ARGS.build, "certs", "quillon-ca.pem")) as f:
        check(pem == f.read(), "the anchor is the build's authority")
    check(trust(os.path.join(m.home, ".pki", "nssdb")) == "C,,", "a new Chromium database trusts the authority")
    code, _, _ = m.run("i")
    check(code == 255 and m.anchor_files() == files and m.update_runs() == 2, "installing twice leaves one copy")
    code, _, _ = m.run("update")
    check(code == 0 and m.anchor_files() == [], "'update' uninstalls")
    check(trust(os.path.join(m.home, ".pki", "nssdb")) is None, "the Chromium database no longer has it")
    code, _, _ = m.run("u")
    check(code == 0 and m.update_runs() == 3, "uninstall without the certificate exits with 0 and changes nothing")


def test_store_failures(m):
    make_db(os.path.join(m.firefox, "p0"))
    m.profiles([(0, "p0")])
    code, _, err = m.run("i", ROOTPLANT_ANCHOR_DIR=os.path.join(m.root, "missing"))
    check(code == 2 and "0x2" in err, "a missing anchors folder: exit code 2")
    check(trust(os.path.join(m.firefox, "p0")) is None and not os.path.exists(os.path.join(m.home, ".pki")),
          "no browser database is touched after a store failure")
    code, _, _ = m.run("u", ROOTPLANT_ANCHOR_DIR=os.path.join(m.root, "missing"))
    check(code == 2, "uninstall with a missing anchors folder: exit code 2")
    code, _, err = m.run("i", ROOTPLANT_UPDATE_COMMAND="/bin/false")
    check(code == 31 and trust(os.path.join(m.firefox, "p0")) is None, "a failed update command stops the run: 31")
    nobody = pwd.getpwnam("nobody").pw_uid
    os.chmod(m.root, 0o755)
    os.chown(m.home, nobody, nobody)
    code, _, err = m.run("i", user=nobody, AppData=None)
    check(code == 5 and "0x5" in err, "no right to the anchors folder: exit code 5")
    check(not os.path.exists(os.path.join(m.home, ".pki")), "and no browser database is made")


def test_profiles(m):
    absolute = make_db(os.path.join(m.root, "elsewhere", "abs.default"))
    locked = make_db(os.path.join(m.firefox, "locked"), password="secret")
    rel = make_db(os.path.join(m.firefox, "Profiles", "rel.default"))
    after = make_db(os.path.join(m.firefox, "after"))
    beyond_gap = make_db(os.path.join(m.firefox, "beyond"))
    m.profiles([(0, "Profiles/rel.default"), (1, absolute), (2, "locked"), (3, "after"), (5, "beyond")])
    code, _, _ = m.run("i")
    check(code == 0, "install with Firefox profiles exits with 0")
    check(trust(rel) == "C,,", "a relative profile trusts the authority for TLS servers only")
    check(trust(absolute) == "C,,", "an absolute profile path is opened where it points")
    check(trust(locked) is None, "a profile with a master password is skipped")
    check(trust(after) == "C,,", "the profile after it is still handled")
    check(trust(beyond_gap) is None, "a profile after a gap (no Profile4) is not handled")
    code, _, _ = m.run("u")
    check(code == 0 and all(trust(p) is None for p in (rel, absolute, after)),
          "uninstall deletes the authority from every profile")


def test_twelve_profiles(m):
    folders = [make_db(os.path.join(m.firefox, "p%d" % n)) for n in range(12)]
    m.profiles([(n, "p%d" % n) for n in range(12)])
    code, _, _ = m.run("i")
    check(code == 0, "install over twelve profiles exits with 0")
    check([trust(f) for f in folders] == ["C,,"] * 10 + [None, None], "only Profile0 to Profile9 are handled")


def test_gap_at_profile2(m):
    folders = [make_db(os.path.join(m.firefox, "p%d" % n)) for n in range(4)]
    m.profiles([(0, "p0"), (1, "p1"), (3, "p3")])
    m.run("i")
    check([trust(f) for f in folders] == ["C,,", "C,,", None, None], "a gap at Profile2 ends the enumeration")


def test_home_folders(m):
    """Without AppData: ~/.mozilla/firefox and ~/.config/mozilla/firefox, and a Chromium database
    that only exists under ~/.local/share/pki."""
    classic = make_db(os.path.join(m.home, ".mozilla", "firefox", "a.default"))
    m.profiles([(0, "a.default")], folder=os.path.join(m.home, ".mozilla", "firefox"))
    recent = make_db(os.path.join(m.home, ".config", "mozilla", "firefox", "b.default"))
    m.profiles([(0, "b.default")], folder=os.path.join(m.home, ".config", "mozilla", "firefox"))
    chromium = make_db(os.path.join(m.home, ".local", "share", "pki", "nssdb"))
    code, _, _ = m.run("i", AppData=None)
    check(code == 0 and trust(classic) == "C,," and trust(recent) == "C,,", "both Firefox folders are handled")
    check(trust(chromium) == "C,," and not os.path.exists(os.path.join(m.home, ".pki")),
          "the Chromium database under ~/.local/share/pki is used")
    m.run("u", AppData=None)
    check(trust(classic) is None and trust(recent) is None and trust(chromium) is None, "and cleaned by uninstall")


def test_every_matching_subject(m):
    """Each build makes its own authority under the same subject: uninstall takes out all of them,
    in the anchors folder and in the browser databases, and nothing else."""
    make_cert(os.path.join(m.anchors, "a-other.crt"), "/C=KR/O=Elsewhere/CN=Another CA")
    make_cert(os.path.join(m.anchors, "b-lower.crt"), "/C=kr/O=orvixsolutions/OU=opsdesk/CN=orvixsolutions localca")
    make_cert(os.path.join(m.anchors, "c-upper.crt"), "/C=KR/O=ORVIXSOLUTIONS/OU=OPSDESK/CN=ORVIXSOLUTIONS LOCALCA")
    chromium = make_db(os.path.join(m.home, ".pki", "nssdb"))
    for name, nickname, subject in (("old-build", NICKNAME, AUTHORITY_SUBJECT),
                                    ("imported", "OrvixSolutions LocalCA - OrvixSolutions", AUTHORITY_SUBJECT),
                                    ("other", "Another CA", "/C=KR/O=Elsewhere/CN=Another CA")):
        pem = os.path.join(m.root, name + ".pem")
        make_cert(pem, subject)
        certutil("-A", "-d", "sql:" + chromium, "-n", nickname, "-t", "C,,", "-i", pem)
    code, _, _ = m.run("i")
    check(code == 255 and len(m.anchor_files()) == 4, "this build's authority joins an earlier one")
    check(nicknames(chromium).count(NICKNAME) == 2, "two authorities under the nickname in the database")
    code, _, _ = m.run("u")
    check(code == 0 and m.anchor_files() == ["a-other.crt"],
          "uninstall deletes every certificate whose subject matches, ignoring case")
    check(nicknames(chromium) == ["Another CA"], "and every one with that subject from the browser database")


def test_app_data_keeps_home_firefox(m):
    """AppData names the dump folder too (the package scripts set it to /var/lib): the user's own
    Firefox folder is still handled beside AppData's."""
    profile = make_db(os.path.join(m.home, ".mozilla", "firefox", "a.default"))
    m.profiles([(0, "a.default")], folder=os.path.join(m.home, ".mozilla", "firefox"))
    code, _, _ = m.run("i", AppData=os.path.join(m.root, "varlib"))
    check(code == 0 and trust(profile) == "C,,", "~/.mozilla/firefox is handled while AppData is set")
    code, _, _ = m.run("u", AppData=os.path.join(m.root, "varlib"))
    check(code == 0 and trust(profile) is None, "and cleaned by uninstall")


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.append(int(entry))
    return found


def test_browser_child_failure(m):
    """Under sudo the browser work runs in a child as the user. A child that ends without a result
    (killed, or crashed) is reported as such, never as a missing profiles.ini. The child is held in
    the open of a profiles.ini that is a FIFO until the test ends it."""
    nobody = pwd.getpwnam("nobody")
    os.chmod(m.root, 0o755)
    os.makedirs(m.firefox)
    os.mkfifo(os.path.join(m.firefox, "profiles.ini"))
    for dirpath, _, _ in os.walk(m.app_data):
        os.chmod(dirpath, 0o755)
    os.chown(os.path.join(m.firefox, "profiles.ini"), nobody.pw_uid, nobody.pw_gid)
    for command, sig in (("i", signal.SIGKILL), ("i", signal.SIGSEGV), ("u", signal.SIGKILL), ("u", signal.SIGSEGV)):
        process = subprocess.Popen([ARGS.rootplant, command], env=m.env(SUDO_USER="nobody"), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 30
        child = []
        while not child and time.time() < deadline:
            child = [p for p in children(process.pid) if os.stat("/proc/%d" % p).st_uid == nobody.pw_uid]
            time.sleep(0.05)
        check(len(child) == 1, "%s: the child works as the sudo user" % command)
        os.kill(child[0], sig)
        out, err = process.communicate(timeout=60)
        what = "%s, child ended by %s" % (command, signal.Signals(sig).name)
        check(process.returncode == BROWSER_PASS_FAILED & 0xFF, "%s: exit code 1067" % what)
        check("1067" in err and "failed or crashed" in err and "profiles.ini" not in err and out == "",
              "%s: standard error names the failure: %r" % (what, err))
        check(len(m.anchor_files()) == (1 if command == "i" else 0), "%s: the system store was done first" % what)


def test_sudo_user(m):
    """Run as root with SUDO_USER: the browser work is done as that user. The user's profile gets
    the authority in files that belong to the user; a profile only root may open is left alone."""
    nobody = pwd.getpwnam("nobody")
    os.chmod(m.root, 0o755)
    own = make_db(os.path.join(m.firefox, "own"))
    root_only = make_db(os.path.join(m.root, "rootonly", "p"))
    os.chmod(os.path.dirname(root_only), 0o700)
    m.profiles([(0, "own"), (1, root_only)])
    for dirpath, dirnames, filenames in os.walk(m.app_data):
        for name in [dirpath] + [os.path.join(dirpath, n) for n in filenames]:
            os.chown(name, nobody.pw_uid, nobody.pw_gid)
    code, _, _ = m.run("i", SUDO_USER="nobody")
    check(code == 0 and len(m.anchor_files()) == 1, "under sudo the system store is changed as root")
    check(trust(own) == "C,,", "the user's profile trusts the authority")
    owners = {os.stat(os.path.join(own, n)).st_uid for n in os.listdir(own)}
    check(owners == {nobody.pw_uid}, "every file of the user's profile still belongs to the user")
    check(trust(root_only) is None, "a profile the user cannot open is not changed by root")
    code, _, _ = m.run("u", SUDO_USER="nobody")
    check(code == 0 and trust(own) is None and m.anchor_files() == [], "uninstall under sudo")


TESTS = [test_command_letters, test_store_failures, test_profiles, test_twelve_profiles, test_gap_at_profile2,
         test_home_folders, test_app_data_keeps_home_firefox, test_every_matching_subject, test_sudo_user,
         test_browser_child_failure]


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--rootplant", required=True)
    parser.add_argument("--build", required=True)
    ARGS = parser.parse_args()
    if not tool("certutil") or not tool("openssl"):
        print("certutil (libnss3-tools) or openssl missing")
        return SKIP
    for test in TESTS:
        print("== " + test.__name__)
        root = tempfile.mkdtemp()
        try:
            test(Machine(root))
        finally:
            shutil.rmtree(root)
    return 0


if __name__ == "__main__":
    sys.exit(main())
