"""Rootplant's crash dump writer through a program that installs it as Rootplant does and then
fails: each fatal signal and an exception nothing catches leave a minidump named
Rootplant_YYYYMMDDhhmmss.dmp in the dump folder, the debugger-output line that names it, and an
exit without the default crash handling; without the dump folder the writer says so and the
default handling follows (the process dies of its signal). Two threads that fault at once leave
one dump and one line, and a started thread's stack overflow still reaches the writer. The name's
time is the local time of the zone the process runs in."""
import argparse
import os
import platform
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from e2e_common import check  # noqa: E402

THREAD_LIST, MEMORY_LIST, EXCEPTION, SYSTEM_INFO, COMMENT, LINUX_MAPS = 3, 5, 6, 7, 10, 0x47670009
MODES = [("segv", signal.SIGSEGV), ("abort", signal.SIGABRT), ("terminate", signal.SIGABRT),
         ("overflow", signal.SIGSEGV), ("threads", signal.SIGSEGV), ("thread-overflow", signal.SIGSEGV)]
# A zone without daylight saving and with minutes in its offset (+05:45), from its POSIX rule.
ZONE, ZONE_OFFSET = "QZT-05:45", 5 * 3600 + 45 * 60
if platform.machine() in ("x86_64", "AMD64"):
    MODES += [("ill", signal.SIGILL), ("fpe", signal.SIGFPE)]


def run_probe(probe, mode, app_data):
    debug = os.path.join(app_data, "debug.out")
    env = dict(os.environ, AppData=app_data, QUILLON_DEBUG_OUTPUT=debug, TZ=ZONE)
    # The time-out is the test's verdict on a hang: a crash that never ends fails here.
    process = subprocess.run([probe, mode], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
    text = open(debug, encoding="latin-1").read() if os.path.exists(debug) else ""
    if os.path.exists(debug):
        os.remove(debug)
    return process.returncode, text


def streams(data):
    signature, version, count, directory = struct.unpack_from("<IIII", data, 0)
    check(signature == 0x504D444D and version & 0xFFFF == 0xA793, "minidump header")
    found = {}
    for i in range(count):
        kind, size, rva = struct.unpack_from("<III", data, directory + 12 * i)
        check(rva + size <= len(data), "stream %#x lies inside the file" % kind)
        found[kind] = data[rva:rva + size]
    return found


def check_dump(path, sig, data):
    found = streams(data)
    check(set(found) >= {THREAD_LIST, MEMORY_LIST, EXCEPTION, SYSTEM_INFO, COMMENT, LINUX_MAPS},
          "every stream is in " + os.path.basename(path))
    thread_id, code = struct.unpack_from("<I4xI", found[EXCEPTION], 0)
    check(code == sig, "the exception record names signal %d" % sig)
    threads = found[THREAD_LIST]
    check(struct.unpack_from("<I", threads, 0)[0] == 1 and struct.unpack_from("<I", threads, 4)[0] == thread_id,
          "the thread list holds the crashing thread")
    stack_start, stack_size, _, context_size, context_rva = struct.unpack_from("<QIIII", threads, 4 + 24)
    check(b"rootplant_crash_probe" in found[LINUX_MAPS], "the memory map names the program")
    check(re.search(rb"^#0 0x[0-9a-f]+$", found[COMMENT], re.M) is not None, "the comment stream has a backtrace")
    if platform.machine() == "x86_64":
        check(context_size == 1232, "an AMD64 register context")
        rsp, = struct.unpack_from("<Q", data, context_rva + 152)
        rip, = struct.unpack_from("<Q", data, context_rva + 248)
        check(rip != 0 and rsp == stack_start, "the context's stack pointer starts the saved stack")
        if stack_size:
            check(struct.unpack_from("<I", found[MEMORY_LIST], 0)[0] == 1, "the stack is in the memory list")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as app_data:
        dump = os.path.join(app_data, "OrvixSolutions", "Dump")
        for mode, sig in MODES:
            code, debug = run_probe(args.probe, mode, app_data)
            check(code == -sig, "%s without a dump folder: the default handling follows" % mode)
            check(re.fullmatch(r"DUMP FILE\[%s/Rootplant_\d{14}\.dmp\]\nDUMP FILE FAILED\n" % re.escape(dump), debug)
                  is not None, "%s without a dump folder: the two debugger lines (%r)" % (mode, debug))
        os.makedirs(dump)
        for mode, sig in MODES:
            started = int(time.time())
            code, debug = run_probe(args.probe, mode, app_data)
            ended = int(time.time())
            check(code == 128 + sig, "%s with a dump folder: ends with %d, without the default handling (%s)"
                  % (mode, 128 + sig, code))
            match = re.fullmatch(r"DUMP FILE\[(%s/Rootplant_\d{14}\.dmp)\]\n" % re.escape(dump), debug)
            check(match is not None, "%s: the debugger line names the dump (%r)" % (mode, debug))
            path = match.group(1)
            check(os.listdir(dump) == [os.path.basename(path)], "%s: one dump" % mode)
            names = {time.strftime("Rootplant_%Y%m%d%H%M%S.dmp", time.gmtime(t + ZONE_OFFSET))
                     for t in range(started, ended + 1)}
            check(os.path.basename(path) in names, "%s: the name has the local time of %s" % (mode, ZONE))
            check(os.stat(path).st_mode & 0o777 == 0o600, "%s: the dump is readable by its owner only" % mode)
            with open(path, "rb") as f:
                check_dump(path, sig, f.read())
            os.remove(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
