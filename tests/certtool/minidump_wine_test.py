"""Dumps written by Rootplant's crash writer, read by dbghelp under Wine: the crash probe dies in
several ways (two threads at once, a fault, an exception nothing catches) and the Windows reader
program opens each dump with MiniDumpReadDumpStream and checks its thread list, exception and
memory list. Skipped when the cross compiler or Wine is missing."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from e2e_common import SKIP, check  # noqa: E402

MODES = ["threads", "segv", "terminate", "thread-overflow"]


def make_dump(probe, mode, app_data):
    dump = os.path.join(app_data, "OrvixSolutions", "Dump")
    os.makedirs(dump, exist_ok=True)
    for name in os.listdir(dump):
        os.remove(os.path.join(dump, name))
    subprocess.run([probe, mode], env=dict(os.environ, AppData=app_data), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    names = os.listdir(dump)
    check(len(names) == 1, "%s: one dump" % mode)
    return os.path.join(dump, names[0])


def read_under_wine(wine, reader, dump, prefix):
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    command = [wine, reader, dump]
    # Wine's first start sets up the prefix; with no network namespace of its own it could reach out.
    if os.geteuid() == 0 and shutil.which("unshare"):
        command = ["unshare", "-n"] + command
    result = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=300,
                            text=True)
    print(result.stdout, end="")
    return result.returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--reader", default="")
    parser.add_argument("--wine", default="")
    args = parser.parse_args()
    if not args.reader or not os.path.exists(args.reader):
        print("skipped: no mingw-w64 cross compiler, so no Windows reader (g++-mingw-w64-x86-64-posix)")
        return SKIP
    if not args.wine:
        print("skipped: Wine is not installed (wine64)")
        return SKIP
    with tempfile.TemporaryDirectory() as app_data, tempfile.TemporaryDirectory() as prefix:
        for mode in MODES:
            dump = make_dump(args.probe, mode, app_data)
            # The reader opens the file by a Windows path: Wine maps / as drive Z:.
            code = read_under_wine(args.wine, args.reader, "Z:" + dump.replace("/", "\\"), prefix)
            check(code == 0, "%s: dbghelp reads the dump, and its streams are sane" % mode)
    return 0


if __name__ == "__main__":
    sys.exit(main())
