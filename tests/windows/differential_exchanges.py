"""The same exchanges (tests/e2e/exchanges.py) with the Linux quillon and with quillon.exe under
Wine's service manager, each in a network namespace of its own, one after the other on the same
ports: every reply must be byte for byte the same. Skipped (77) without the Windows build or
Wine."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import wine_service  # noqa: E402
from e2e_common import ORIGIN, check, fail, launch_service, stop_service, wait_for_ports  # noqa: E402
from exchanges import transcript  # noqa: E402


def linux_side(quillon, build):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "Quillon"))
        exe = os.path.join(root, "Quillon", "quillon")
        shutil.copy(quillon, exe)
        with open(os.path.join(root, "Quillon", "quillon.ini"), "w") as f:
            f.write("[Quillon]\nAllowedOrigins=%s\n" % ORIGIN)
        os.makedirs(os.path.join(root, "AppData"))
        service = launch_service(exe, os.path.join(root, "AppData"))
        try:
            wait_for_ports(process=service)
            return transcript(os.path.join(build, "certs", "quillon-ca.pem"))
        finally:
            check(stop_service(service) == 0, "the Linux service stops with exit code 0")


def windows_side(build_win):
    with wine_service.WinePrefix(build_win) as prefix:
        status, output = prefix.install_and_start()
        check(status == 0, "quillon.exe i and s (status %d: %s)" % (status, output.strip()))
        try:
            return transcript(os.path.join(build_win, "certs", "quillon-ca.pem"))
        finally:
            prefix.wine("sc", "stop", wine_service.SERVICE)
            wine_service.wait_until(wine_service.ports_closed, 30)
            prefix.quillon("u")


def run_side(args):
    """One side, in this process's own network namespace; the transcript goes to args.out."""
    wine_service.in_own_netns()
    if args.side == "linux":
        results = linux_side(args.quillon, args.build)
    else:
        results = windows_side(args.build_win)
    with open(args.out, "w") as f:
        json.dump({name: got.hex() for name, got in results.items()}, f)
    return 0


def side_transcript(args, side, out):
    argv = [sys.executable, os.path.abspath(__file__), "--side", side, "--out", out, "--quillon", args.quillon,
            "--build", args.build, "--build-win", args.build_win]
    if subprocess.run(argv).returncode != 0:
        fail("the %s side did not complete" % side)
    with open(out) as f:
        return {name: bytes.fromhex(got) for name, got in json.load(f).items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quillon", required=True, help="the Linux program")
    parser.add_argument("--build", required=True, help="the Linux build folder (its certs/)")
    parser.add_argument("--build-win", required=True, help="the build folder of tools/build-windows.sh")
    parser.add_argument("--side", choices=("linux", "windows"))
    parser.add_argument("--out")
    args = parser.parse_args()
    args.quillon, args.build, args.build_win = map(os.path.abspath, (args.quillon, args.build, args.build_win))
    if args.side:
        return run_side(args)
    wine_service.require(args.build_win)
    with tempfile.TemporaryDirectory() as folder:
        linux = side_transcript(args, "linux", os.path.join(folder, "linux.json"))
        windows = side_transcript(args, "windows", os.path.join(folder, "windows.json"))
    check(list(linux) == list(windows), "both sides ran the same exchanges")
    differing = [name for name in linux if linux[name] != windows[name]]
    for name in differing:
        print("differs: %s\n  linux:   %r\n  windows: %r" % (name, linux[name], windows[name]))
    check(not differing, "every reply is the same on Linux and under Wine")
    return 0


if __name__ == "__main__":
    sys.exit(main())
