#!/usr/bin/env python3
"""The layering check on small trees: an include that reaches up, sideways or out of the layers
fails it; includes of lower layers (also through another layer), of the own folder, of system
headers and of files beside the includer pass."""
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECK = Path(__file__).resolve().parents[2] / "tools" / "check_layers.py"
LAYERS = "base=\nmid=base\nside=base\ntop=mid\n"


def run_check(files):
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        for folder in ("base", "mid", "side", "top", "tests"):
            (root / folder).mkdir()
        for name, text in files.items():
            (root / name).write_text(text)
        (root / "layers.txt").write_text(LAYERS)
        done = subprocess.run([sys.executable, str(CHECK), "--source", str(root), "--layers", str(root / "layers.txt")],
                              capture_output=True, text=True)
        return done.returncode, done.stderr


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("down one layer", {"mid/a.cpp": '#include "base/x.h"\n'}, 0),
            ("down through another layer", {"top/a.cpp": '#include "base/x.h"\n#include "mid/y.h"\n'}, 0),
            ("own folder, system and local headers", {"mid/a.h": '#include "mid/b.h"\n#include <json/json.h>\n#include "b.h"\n'}, 0),
            ("up", {"base/a.cpp": '#include <vector>\n\n#include "mid/x.h"\n'}, 1),
            ("sideways", {"mid/a.h": '#  include "side/x.h"\n'}, 1),
            ("out of the layers", {"top/a.cpp": '#include "tests/support/x.h"\n'}, 1),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                code, err = run_check(files)
                self.assertEqual(code, expected, err)
                if expected:
                    self.assertIn(":", err.splitlines()[0])

    def test_error_names_the_file_and_line(self):
        code, err = run_check({"base/a.cpp": '// one\n#include "top/x.h"\n'})
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith('base/a.cpp:2: includes "top/x.h"'), err)


if __name__ == "__main__":
    unittest.main()
