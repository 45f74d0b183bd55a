#!/usr/bin/env python3
"""The Debian package, as tools/package.sh builds it in a fresh build folder (the fixture
build_packages.sh), unpacked with dpkg-deb, its files, modes, owners, configuration files and dependencies checked, its maintainer
scripts run against a temporary root with a recording stand-in for systemctl (systemd cannot run
as the service manager on the test machines, which are containers), and lintian run over it.

Usage: deb_package_test.py --debs FOLDER --source SOURCE_DIR [--expect-rootplant]
Exit status 77 (skipped) where dpkg-deb is missing."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
BASE = "opt/OrvixSolutions/Quillon"


def run(argv, env=None, check=True):
    return subprocess.run(argv, env=env, check=check, capture_output=True, text=True, timeout=300)


class Package:
    """The package built once for every test, and unpacked."""

    def __init__(self, work):
        debs = [f for f in os.listdir(ARGS.debs) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        self.deb = os.path.join(ARGS.debs, debs[0])
        self.listing = run(["dpkg-deb", "-c", self.deb]).stdout
        self.fields = run(["dpkg-deb", "-f", self.deb]).stdout
        self.control = os.path.join(work, "control")
        run(["dpkg-deb", "-e", self.deb, self.control])
        self.has_rootplant = f"./{BASE}/rootplant\n" in self.listing

    def entries(self):
        """{path: (mode text, owner)} from dpkg-deb -c."""
        table = {}
        for line in self.listing.splitlines():
            fields = line.split()
            path = fields[5].lstrip(".").rstrip("/") or "/"
            table[path] = (fields[0], fields[1])
        return table


PACKAGE = None


class Contents(unittest.TestCase):
    def test_files_modes_and_owners(self):
        entries = PACKAGE.entries()
        expected = {
            f"/{BASE}/quillon": "-rwxr-xr-x",
            f"/{BASE}/quillon.ini": "-rw-------",  # may hold the pass phrases
            "/usr/share/doc/quillon/copyright": "-rw-r--r--",
            "/usr/share/doc/quillon/changelog.gz": "-rw-r--r--",
        }
        if ARGS.expect_rootplant:
            # A fresh build folder once packaged without it: the build had not made it yet.
            self.assertTrue(PACKAGE.has_rootplant, "the build has rootplant, the package does not")
        if PACKAGE.has_rootplant:
            expected[f"/{BASE}/rootplant"] = "-rwxr-xr-x"
        for path, mode in expected.items():
            self.assertIn(path, entries)
            self.assertEqual(entries[path][0], mode, path)
        for path, (mode, owner) in entries.items():
            self.assertEqual(owner, "root/root", path)
            if mode.startswith("d"):
                self.assertEqual(mode, "drwxr-xr-x", path)
        self.assertFalse([p for p in entries if p.startswith("/opt/") and not p.startswith("/opt/OrvixSolutions")])

    def test_configuration_file_and_scripts(self):
        with open(os.path.join(PACKAGE.control, "conffiles")) as f:
            self.assertEqual(f.read(), f"/{BASE}/quillon.ini\n")
        for script in ("postinst", "prerm"):
            path = os.path.join(PACKAGE.control, script)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o755, script)

    def test_dependencies_come_from_the_binaries(self):
        depends = re.search(r"^Depends: (.*)$", PACKAGE.fields, re.M)
        self.assertIsNotNone(depends, PACKAGE.fields)
        for library in ("libc6", "libssl3", "libjsoncpp", "libsimdjson", "libsystemd0", "libstdc++6"):
            self.assertIn(library, depends.group(1))
        if PACKAGE.has_rootplant:
            self.assertIn("libnss3", depends.group(1))

    def test_lintian_finds_nothing_unexplained(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed")
        result = run(["lintian", "--allow-root", "--tag-display-limit", "0", PACKAGE.deb], check=False)
        findings = [l for l in result.stdout.splitlines() if re.match(r"^[EW]: ", l)]
        self.assertEqual(findings, [], result.stdout + result.stderr)


class MaintainerScripts(unittest.TestCase):
    """postinst and prerm against an unpacked package in a temporary root (DPKG_ROOT), whose
    quillon.ini points the service manager at the stand-in and at the root's unit folder."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quillon-deb-")
        self.root = os.path.join(self.dir, "root")
        run(["dpkg-deb", "-x", PACKAGE.deb, self.root])
        self.units = os.path.join(self.root, "etc/systemd/system")
        self.state = os.path.join(self.dir, "state")
        os.makedirs(self.units)
        os.makedirs(self.state)
        self.systemctl = os.path.join(self.dir, "systemctl")
        shutil.copy(os.path.join(ARGS.source, "tests/scripts/systemctl_stand_in.sh"), self.systemctl)
        self.exe = os.path.join(self.root, BASE, "quillon")
        with open(os.path.join(self.root, BASE, "quillon.ini"), "a") as f:
            f.write(f"Systemctl={self.systemctl}\nUnitDir={self.units}\n")
        self.anchors = os.path.join(self.dir, "anchors")
        os.makedirs(self.anchors)
        # The update command records the AppData that rootplant was given.
        self.app_data_seen = os.path.join(self.dir, "app-data-seen")
        self.update = os.path.join(self.dir, "update.sh")
        with open(self.update, "w") as f:
            f.write('#!/bin/sh\necho "$AppData" >> "%s"\n' % self.app_data_seen)
        os.chmod(self.update, 0o755)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def script(self, name, *args):
        env = dict(os.environ)
        env.update({
            "DPKG_ROOT": self.root,
            "SYSTEMCTL_STAND_IN_STATE": self.state,
            "SYSTEMCTL_STAND_IN_UNIT_DIR": self.units,
            # rootplant, where the package has it, changes only the test's folders.
            "HOME": self.dir,
            "ROOTPLANT_ANCHOR_DIR": self.anchors,
            "ROOTPLANT_UPDATE_COMMAND": self.update,
        })
        env.pop("AppData", None)
        env.pop("SUDO_USER", None)
        env.pop("QUILLON_SERVICE", None)
        return run(["sh", os.path.join(PACKAGE.control, name), *args], env=env, check=False)

    def calls(self):
        path = os.path.join(self.state, "calls")
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            text = f.read()
        os.remove(path)
        return text

    def unit(self):
        return os.path.join(self.units, "QVLSHSVC.service")

    def anchor_files(self):
        return sorted(os.listdir(self.anchors))

    def add_cert(self, name, subject="/C=KR/O=OrvixSolutions/OU=OpsDesk/CN=OrvixSolutions LocalCA"):
        """By default an authority made by another build: the same subject, another key."""
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
             "-subj", subject, "-keyout", "/dev/null", "-out", os.path.join(self.anchors, name)])

    def packaged_authority(self):
        """The file name rootplant i gives the authority it carries: its SHA-1 thumbprint."""
        placed = [n for n in self.anchor_files() if n != "another-ca.crt"]
        self.assertEqual(len(placed), 1, placed)
        text = run(["openssl", "x509", "-in", os.path.join(self.anchors, placed[0]), "-noout", "-fingerprint",
                    "-sha1"]).stdout
        self.assertEqual(text.strip().split("=", 1)[1].replace(":", "").upper() + ".crt", placed[0])
        return placed[0]

    def test_install_upgrade_and_removal(self):
        result = self.script("postinst", "configure")
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.unit()) as f:
            self.assertIn(f'ExecStart="{self.exe}"\n', f.read())
        calls = self.calls()
        self.assertIn("enable QVLSHSVC.service\n", calls)
        self.assertIn("start --no-block QVLSHSVC.service\n", calls)
        if PACKAGE.has_rootplant:
            self.assertTrue(any(n.endswith(".crt") for n in os.listdir(self.anchors)), "rootplant i ran")

        # An upgrade: the old package's prerm, then the new one's postinst.
        result = self.script("prerm", "upgrade", "1.0.0")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("stop --no-block QVLSHSVC.service\n", self.calls())
        result = self.script("postinst", "configure", "1.0.0")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.exists(self.unit()))
        self.assertIn("start --no-block", self.calls())

        result = self.script("prerm", "remove")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(os.path.exists(self.unit()))
        calls = self.calls()
        self.assertIn("stop --no-block QVLSHSVC.service\n", calls)
        self.assertIn("disable QVLSHSVC.service\n", calls)
        if PACKAGE.has_rootplant:
            self.assertFalse(any(n.endswith(".crt") for n in os.listdir(self.anchors)), "rootplant u ran")

    def test_an_upgrade_leaves_only_the_new_authority(self):
        if not PACKAGE.has_rootplant:
            self.skipTest("the package has no rootplant")
        self.add_cert("another-ca.crt", "/C=KR/O=Elsewhere/CN=Another CA")  # never touched
        self.assertEqual(self.script("postinst", "configure").returncode, 0)
        own = self.packaged_authority()
        # An older package's prerm left its authority in place on upgrade ...
        self.add_cert("older-build.crt")
        result = self.script("postinst", "configure", "0.9.0")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.anchor_files(), sorted(["another-ca.crt", own]), "only the new build's authority")
        # ... this package's prerm takes out its own (and any other build's) for the next package.
        self.add_cert("stray-build.crt")
        result = self.script("prerm", "upgrade", "1.0.0")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.anchor_files(), ["another-ca.crt"])

    def test_rootplant_runs_with_the_service_dump_folder(self):
        if not PACKAGE.has_rootplant:
            self.skipTest("the package has no rootplant")
        self.assertEqual(self.script("postinst", "configure").returncode, 0)
        self.assertEqual(self.script("prerm", "remove").returncode, 0)
        app_data = os.path.join(self.root, "var/lib")
        with open(self.app_data_seen) as f:
            self.assertEqual(f.read().split(), [app_data, app_data], "rootplant i and u")
        self.assertTrue(os.path.isdir(os.path.join(app_data, "OrvixSolutions/Dump")), "the dump folder is made")

    def test_rootplant_still_finds_the_users_firefox(self):
        if not PACKAGE.has_rootplant or not shutil.which("certutil"):
            self.skipTest("the package has no rootplant, or certutil is missing")
        firefox = os.path.join(self.dir, ".mozilla/firefox")
        profile = os.path.join(firefox, "a.default")
        os.makedirs(profile)
        run(["certutil", "-N", "-d", "sql:" + profile, "--empty-password"])
        with open(os.path.join(firefox, "profiles.ini"), "w") as f:
            f.write("[Profile0]\nName=a\nIsRelative=1\nPath=a.default\n")
        self.assertEqual(self.script("postinst", "configure").returncode, 0)
        listing = run(["certutil", "-L", "-d", "sql:" + profile]).stdout
        self.assertRegex(listing, r"OrvixSolutionsCA\s+C,,")

    def test_configure_again_keeps_the_installed_service(self):
        self.assertEqual(self.script("postinst", "configure").returncode, 0)
        result = self.script("postinst", "configure")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.exists(self.unit()))

    def test_removal_of_a_service_that_is_not_there(self):
        result = self.script("prerm", "remove")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_without_systemd_installation_succeeds_and_says_how_to_start_later(self):
        open(os.path.join(self.state, "down"), "w").close()
        result = self.script("postinst", "configure")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("systemd is not running", result.stderr)
        self.assertIn(f"{self.exe} i && sudo {self.exe} s", result.stderr)
        self.assertFalse(os.path.exists(self.unit()))
        self.assertNotIn("start", self.calls())
        result = self.script("prerm", "remove")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_failed_installation_fails_the_configuration(self):
        open(os.path.join(self.state, "fail-enable"), "w").close()
        result = self.script("postinst", "configure")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("could not be installed", result.stderr)
        self.assertFalse(os.path.exists(self.unit()))


def main():
    global ARGS, PACKAGE
    parser = argparse.ArgumentParser()
    parser.add_argument("--debs", required=True, help="the folder that holds the one package")
    parser.add_argument("--source", required=True)
    parser.add_argument("--expect-rootplant", action="store_true")
    ARGS, rest = parser.parse_known_args()
    if not shutil.which("dpkg-deb"):
        print("dpkg-deb is missing: skipped")
        return 77
    with tempfile.TemporaryDirectory(prefix="quillon-package-") as work:
        PACKAGE = Package(work)
        program = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
        return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
