"""quillon.exe as a service of Wine's service manager, in a Wine prefix of its own.

Wine ends the services of a prefix when the prefix's last user process ends, and a command that
reaches the service manager while it is shutting down finds no services (1060): so the prefix's
Wine server is persistent (wineserver -p) and a keeper process (cmd reading its open standard
input) lives from the start until the end, which keeps one service manager for every command.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from e2e_common import ORIGIN, PORTS, SKIP  # noqa: E402

SERVICE = "QVLSHSVC"
NETNS_MARK = "QUILLON_TEST_IN_OWN_NETNS"


def skip(reason):
    print("SKIPPED: " + reason, flush=True)
    sys.exit(SKIP)


def require(build_win):
    """Skips unless quillon.exe, Wine and a network namespace are there."""
    if not os.path.isfile(os.path.join(build_win, "quillon.exe")):
        skip("%s/quillon.exe is not built (bash tools/build-windows.sh builds it)" % build_win)
    for program in ("wine", "wineserver", "wineboot"):
        if shutil.which(program) is None:
            skip("%s is not installed (tools/setup-windows.sh installs Wine)" % program)


def in_own_netns():
    """Runs this script again inside a network namespace of its own (with its loopback up) and
    exits with its status; returns only inside that namespace."""
    if os.environ.get(NETNS_MARK) == "1":
        # A test that is stopped (a time-out) still ends its Wine server: SIGTERM unwinds.
        signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if subprocess.run(["unshare", "-n", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        skip("no network namespace can be made here (unshare -n needs root)")
    env = dict(os.environ, **{NETNS_MARK: "1"})
    inner = subprocess.Popen(["unshare", "-n", sys.executable] + sys.argv, env=env)
    signal.signal(signal.SIGTERM, lambda *_: inner.send_signal(signal.SIGTERM))
    sys.exit(inner.wait())


def ports_closed():
    for port in PORTS:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return False
        except OSError:
            pass
    return True


def wait_until(condition, seconds):
    deadline = time.time() + seconds
    while not condition():
        if time.time() > deadline:
            return False
        time.sleep(0.2)
    return True


class WinePrefix:
    """A booted prefix with quillon.exe and a quillon.ini that allows the tests' origin in
    C:\\Quillon, its logs switched on; the Wine server and the keeper end with the context."""

    def __init__(self, build_win):
        self.build_win = build_win
        self.root = tempfile.mkdtemp(prefix="quillon-wine-svc.")
        self.env = dict(os.environ, WINEPREFIX=os.path.join(self.root, "wine"), WINEDEBUG=os.environ.get("WINEDEBUG", "-all"),
                        WINEDLLOVERRIDES="mscoree,mshtml=", WINEARCH="win64")
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        self.keeper = None

    def __enter__(self):
        try:
            os.makedirs(self.env["WINEPREFIX"])
            status, output = self.run(["wineboot", "-i"], 300)
            if status != 0:
                raise RuntimeError("wineboot -i failed: " + output[-2000:])
            # The prefix is made by a Wine session of its own, which must end (and save the
            # registry) before the test's session starts: in the session of the boot itself,
            # services that CreateService has just made are not found again by OpenService.
            subprocess.run(["wineserver", "-w"], env=self.env, timeout=120)
            subprocess.run(["wineserver", "-p"], env=self.env, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            self.keeper = subprocess.Popen(["wine", "cmd"], env=self.env, stdin=subprocess.PIPE,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self._install_files()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        if self.keeper is not None:
            self.keeper.stdin.close()
            try:
                self.keeper.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.keeper.kill()
        # The persistent server ends only when told; -w waits until it has gone.
        for command in (["wineserver", "-k"], ["wineserver", "-w"]):
            subprocess.run(command, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(self.root, ignore_errors=True)

    def drive_c(self, *parts):
        return os.path.join(self.env["WINEPREFIX"], "drive_c", *parts)

    def _install_files(self):
        folder = self.drive_c("Quillon")
        os.makedirs(folder)
        shutil.copy(os.path.join(self.build_win, "quillon.exe"), folder)
        with open(os.path.join(folder, "quillon.ini"), "w", newline="") as f:
            f.write("[Quillon]\r\nAllowedOrigins=%s\r\n" % ORIGIN)
        # Logging switched on in the service's dump folder only.
        dump = self.dump_folder()
        os.makedirs(dump, exist_ok=True)
        with open(os.path.join(dump, "set_log.ini"), "w", newline="") as f:
            f.write("[PQuillon]\r\nUSE_LOG=ON\r\n")

    def dump_folder(self):
        """The service's dump folder, %AppData%\\OrvixSolutions\\Dump of the account it runs as, on
        this side. Wine runs services as the prefix's own user (its token is every process's), so
        that account's AppData is the one a program of the prefix is given."""
        if getattr(self, "_dump", None) is None:
            # A loaded machine at times gets no output from cmd: asked again.
            for _ in range(5):
                status, app_data = self.wine("cmd", "/c", "echo %APPDATA%")
                app_data = app_data.strip().splitlines()[-1].strip() if status == 0 and app_data.strip() else ""
                if app_data and "%" not in app_data:
                    break
                time.sleep(1)
            else:
                raise RuntimeError("the prefix names no AppData folder: %r" % app_data)
            status, unix = self.run(["winepath", "-u", app_data], 60)
            if status != 0:
                raise RuntimeError("winepath -u %s failed: %s" % (app_data, unix))
            self._dump = os.path.join(unix.strip().splitlines()[-1], "OrvixSolutions", "Dump")
        return self._dump

    def service_log(self):
        """The text of the service's log files ("[PQuillon]YYYY-MM-DD.log") in its dump folder."""
        dump = self.dump_folder()
        names = sorted(n for n in os.listdir(dump) if n.startswith("[PQuillon]") and n.endswith(".log"))
        text = ""
        for name in names:
            with open(os.path.join(dump, name), "rb") as f:
                text += f.read().decode("latin-1")
        return text

    def run(self, argv, timeout):
        """(exit status, standard output and error). The output goes through a file: Wine's
        background processes (devices, services) inherit the descriptors and would hold a pipe
        open for as long as they live."""
        with tempfile.TemporaryFile(dir=self.root) as out:
            status = subprocess.run(argv, env=self.env, stdout=out, stderr=subprocess.STDOUT,
                                    timeout=timeout).returncode
            out.seek(0)
            return status, out.read().decode("utf-8", "replace")

    def wine(self, *args, timeout=120):
        """Runs a Windows program of the prefix; (exit status, its output)."""
        return self.run(["wine"] + list(args), timeout)

    def quillon(self, letter):
        return self.wine("C:\\Quillon\\quillon.exe", letter)

    def install_and_start(self):
        """quillon.exe i, then s; (status, output) of the first that fails, else of s. Under load,
        Wine's service manager at times did not find a service that the prefix's first command had
        just made (s got 1060): then both are tried again; i then answers 0 or 1073."""
        for _ in range(3):
            status, output = self.quillon("i")
            if status not in (0, 1073 % 256):
                return status, output
            status, output = self.quillon("s")
            if status != 1060 % 256:
                return status, output
            time.sleep(2)
        return status, output
