#!/usr/bin/env python3
"""The layering check on small trees: an include that reaches up, sideways or out of the layers
fails it, and so does a header of either operating system outside platform/; includes of lower
layers (also through another layer), of the own folder, of the C++ and libraries' headers, of
files beside the includer, and system headers inside platform/ pass."""
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECK = Path(__file__).resolve().parents[2] / "tools" / "check_layers.py"
LAYERS = "platform=\nbase=platform\nmid=base\nside=base\ntop=mid\nwebsocket=base\ndispatch=mid\n"


def run_check(files):
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        for folder in ("platform", "base", "mid", "side", "top", "websocket", "dispatch", "tests"):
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
            ("platform reaching up", {"platform/a_posix.cpp": '#include "top/x.h"\n'}, 1),
            ("system headers in platform", {"platform/a_posix.cpp": '#include <unistd.h>\n#include <sys/socket.h>\n',
                                            "platform/a_win.cpp": '#include <windows.h>\n#include <winsock2.h>\n'}, 0),
            ("a per-system header of the platform outside it",
             {"mid/a.cpp": '#include "platform/sync/poll_posix.h"\n'}, 1),
            ("a per-system header of the platform inside it",
             {"platform/a_posix.cpp": '#include "platform/poll_posix.h"\n'}, 0),
            ("C++ headers that wrap C ones",
             {"mid/a.cpp": '#include <csignal>\n#include <cerrno>\n#include <cstdio>\n'}, 0),
        ]
        for header in ("poll.h", "unistd.h", "fcntl.h", "sys/socket.h", "netinet/in.h", "arpa/inet.h", "pthread.h",
                       "signal.h", "spawn.h", "pwd.h", "dlfcn.h", "windows.h", "Windows.h", "winsock2.h",
                       "ws2tcpip.h", "wincrypt.h", "io.h"):
            cases.append((f"<{header}> outside platform", {"top/a.cpp": f"#include <{header}>\n"}, 1))
        for name, files, expected in cases:
            with self.subTest(name):
                code, err = run_check(files)
                self.assertEqual(code, expected, err)
                if expected:
                    self.assertIn(":", err.splitlines()[0])

    def test_error_names_the_file_and_line(self):
        cases = [
            ("an include reaching up", {"base/a.cpp": '// one\n#include "top/x.h"\n'},
             'base/a.cpp:2: includes "top/x.h": top/ is a layer it does not link'),
            ("after a blank line", {"base/a.cpp": '// one\n\n#include "top/x.h"\n'},
             'base/a.cpp:3: includes "top/x.h"'),
            ("a system header in a layer", {"dispatch/a.cpp": '#include <string>\n\n#include <unistd.h>\n'},
             "dispatch/a.cpp:3: includes <unistd.h>: system headers belong in platform/"),
            ("platform including a layer above it", {"platform/a.h": '#include "websocket/stream.h"\n'},
             'platform/a.h:1: includes "websocket/stream.h": websocket/ is a layer it does not link'),
        ]
        for name, files, first_line in cases:
            with self.subTest(name):
                code, err = run_check(files)
                self.assertEqual(code, 1)
                self.assertTrue(err.startswith(first_line), err)


if __name__ == "__main__":
    unittest.main()
