#!/usr/bin/env python3
"""tools/build.sh and tools/run.sh in a copy of the tools folder, with a recording stand-in for
cmake on PATH (a real configure and build takes minutes on the test machines) and a stand-in
setup.sh. build.sh builds everything unless targets are named; run.sh builds only the service and
the example agent, lays out the demo from them, allows the demo page's origin in the demo's own
quillon.ini and starts the service there (a stand-in that records what it was given)."""
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]

CMAKE_STAND_IN = """#!/bin/sh
printf '%s\\n' "$*" >> "$CMAKE_CALLS"
"""
SERVICE_STAND_IN = """#!/bin/sh
here=$(dirname "$0")
{ echo "QUILLON_SERVICE=$QUILLON_SERVICE"; cat "$here/quillon.ini"; } > "$SERVICE_RECORD"
"""


def write_program(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(0o755)


class Tree:
    """A copy of the scripts under a temporary root, cmake's stand-in first on PATH."""

    def __init__(self, tmp):
        self.root = Path(tmp) / "src"
        (self.root / "tools").mkdir(parents=True)
        for name in ("build.sh", "run.sh"):
            shutil.copy(SOURCE / "tools" / name, self.root / "tools" / name)
        write_program(self.root / "tools" / "setup.sh", "#!/bin/sh\nexit 0\n")
        (self.root / "examples" / "demo").mkdir(parents=True)
        self.bin = Path(tmp) / "bin"
        write_program(self.bin / "cmake", CMAKE_STAND_IN)
        self.calls = Path(tmp) / "cmake-calls"
        self.record = Path(tmp) / "service-record"

    def run(self, script, *args):
        env = dict(os.environ, PATH="%s:%s" % (self.bin, os.environ.get("PATH", "/usr/bin:/bin")),
                   CMAKE_CALLS=str(self.calls), SERVICE_RECORD=str(self.record))
        return subprocess.run(["bash", str(self.root / "tools" / script), *args], env=env, capture_output=True,
                              text=True, timeout=120)

    def cmake_calls(self):
        return self.calls.read_text().splitlines() if self.calls.exists() else []


class BuildScriptTest(unittest.TestCase):
    def test_targets(self):
        nproc = subprocess.run(["nproc"], capture_output=True, text=True, check=True).stdout.strip()
        cases = [
            ([], [], ""),
            (["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"], ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"], ""),
            (["--target", "quillon", "-DX=1", "--target", "example_agent"], ["-DX=1"],
             " --target quillon example_agent"),
        ]
        for args, configure, targets in cases:
            with self.subTest(args=args), tempfile.TemporaryDirectory() as tmp:
                tree = Tree(tmp)
                build = Path(tmp) / "build"
                result = tree.run("build.sh", str(build), *args)
                self.assertEqual(result.returncode, 0, result.stderr)
                expected_configure = " ".join(["-S", str(tree.root), "-B", str(build),
                                               "-DCMAKE_BUILD_TYPE=RelWithDebInfo", *configure])
                self.assertEqual(tree.cmake_calls(),
                                 [expected_configure, "--build %s -j %s%s" % (build, nproc, targets)])

    def test_target_without_a_name(self):
        with tempfile.TemporaryDirectory() as tmp:
            tree = Tree(tmp)
            result = tree.run("build.sh", str(Path(tmp) / "build"), "--target")
            self.assertNotEqual(result.returncode, 0)
            self.assertIn("--target needs a name", result.stderr)
            self.assertEqual(tree.cmake_calls(), [])


class RunScriptTest(unittest.TestCase):
    def test_builds_only_what_the_demo_uses_and_allows_its_page(self):
        with tempfile.TemporaryDirectory() as tmp:
            tree = Tree(tmp)
            build = tree.root / "build"
            # What the two targets make; anything else the demo installed would be missing.
            write_program(build / "quillon", SERVICE_STAND_IN)
            write_program(build / "examples" / "example_agent", "#!/bin/sh\nexit 0\n")
            result = tree.run("run.sh")
            self.assertEqual(result.returncode, 0, result.stderr)
            calls = tree.cmake_calls()
            self.assertEqual(len(calls), 2, calls)
            self.assertTrue(calls[1].endswith(" --target quillon example_agent"), calls[1])
            record = tree.record.read_text()
            self.assertIn("QUILLON_SERVICE=1\n", record)
            self.assertIn("AllowedOrigins=http://127.0.0.1:8080, http://localhost:8080\n", record)
            self.assertIn("PipeDir=%s\n" % (build / "demo" / "pipe"), record)
            for agent in ("INKVAN/Inkvane.exe", "VELLUMO/Vellumo.exe", "KXLUM/KX_LumAgent.exe"):
                self.assertTrue(os.access(build / "demo" / agent, os.X_OK), agent)


if __name__ == "__main__":
    unittest.main(verbosity=2)
