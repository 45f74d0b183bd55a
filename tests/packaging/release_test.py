#!/usr/bin/env python3
"""The release as tools/package.sh leaves it (the fixture build_packages.sh: one release with the
version of VERSION, one with that version and "+1"): each folder holds the .deb, the Windows
installer and SHA256SUMS, which lists exactly those two with their right sums, and the .deb's own
version, both file names and the folder's intended version agree.

Usage: release_test.py --releases DIR --source SOURCE_DIR
Exit status 77 (skipped) where dpkg-deb or sha256sum is missing."""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import unittest

ARGS = None


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


class Release(unittest.TestCase):
    def test_each_release(self):
        with open(os.path.join(ARGS.source, "VERSION")) as f:
            version = f.readline().strip()
        # (folder, the version it was built with)
        for folder, expected in (("current", version), ("next", version + "+1")):
            with self.subTest(folder=folder):
                where = os.path.join(ARGS.releases, folder)
                deb = [n for n in os.listdir(where) if n.endswith(".deb")]
                self.assertEqual(len(deb), 1, deb)
                deb_version = subprocess.run(["dpkg-deb", "-f", os.path.join(where, deb[0]), "Version"],
                                             capture_output=True, text=True, check=True).stdout.strip()
                self.assertEqual(deb_version, expected)
                self.assertTrue(deb[0].startswith("quillon_%s_" % expected), deb[0])
                installer = "quillon-%s-setup.exe" % expected
                self.assertTrue(os.path.isfile(os.path.join(where, installer)), installer)

                with open(os.path.join(where, "SHA256SUMS")) as f:
                    listed = dict(reversed(line.rstrip("\n").split("  ", 1)) for line in f if line.strip())
                self.assertEqual(sorted(listed), sorted([deb[0], installer]))
                for name, digest in listed.items():
                    self.assertEqual(digest, sha256(os.path.join(where, name)), name)
                # The file is the one sha256sum -c reads.
                checked = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=where, capture_output=True, text=True)
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--releases", required=True)
    parser.add_argument("--source", required=True)
    ARGS, rest = parser.parse_known_args()
    for tool in ("dpkg-deb", "sha256sum"):
        if shutil.which(tool) is None:
            print("SKIPPED: %s is missing" % tool)
            return 77
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
