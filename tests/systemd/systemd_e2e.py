#!/usr/bin/env python3
"""The Debian package under a real systemd. A Debian 12 tree, made with debootstrap from this
machine's own apt sources and kept in the build folder, boots as a container (systemd-nspawn,
private network). In it a unit ordered after multi-user.target runs in_container.sh, which does
what an administrator does (apt install, systemctl, ss, openssl, a page's request, kill -9, an
upgrade, remove and purge), writes one line per check into a folder shared with this script and
powers the container off. The container boots twice: the second boot is the reboot.

The kept tree is never changed by a run: each run boots an overlay on it (or a copy where
overlays cannot be mounted), made anew.

Usage: systemd_e2e.py --debs FOLDER --build BUILD_DIR --source SOURCE_DIR
FOLDER holds current/quillon_*.deb and next/quillon_*.deb (a higher version), as
tests/packaging/build_packages.sh leaves them.
Exit status 77 (skipped), with the reason, where the container cannot boot here: not root, no
systemd-nspawn or debootstrap, no namespaces, the apt sources not reachable."""
import argparse
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.request

SUITE = "bookworm"
# What the tree holds besides debootstrap's minimal base: systemd as init, and what the checks
# inside use. The package's own dependencies are added from its Depends field. A change here
# makes a new tree.
TOOLS = ["systemd", "systemd-sysv", "dbus", "iproute2", "procps", "openssl", "ca-certificates", "python3",
         "libnss3-tools"]
TREE_FORMAT = 1  # raise when the tree is made differently
BOOT_TIMEOUT = 420
SKIP = 77
STEPS = ["1 install", "2 page", "3 kill, stop, start", "4 reboot", "5 upgrade", "6 remove, purge"]
DRIVER_UNIT = """[Unit]
Description=Quillon package test driver
After=multi-user.target

[Service]
Type=oneshot
# What root's login shell has: sudo and su set them, and rootplant finds root's browsers by HOME.
Environment=HOME=/root USER=root LOGNAME=root
ExecStart=/bin/bash /quillon-test/in_container.sh
StandardOutput=journal+console
StandardError=journal+console
TimeoutStartSec=360
# Whatever happens in the script, the container ends.
ExecStopPost=/bin/systemctl poweroff --no-block

[Install]
WantedBy=multi-user.target
"""


class Skip(Exception):
    pass


def log(message):
    print(message, flush=True)


def run(argv, timeout, **kwargs):
    return subprocess.run(argv, timeout=timeout, capture_output=True, text=True, **kwargs)


def apt_source_files():
    files = ["/etc/apt/sources.list"] if os.path.exists("/etc/apt/sources.list") else []
    files += sorted(glob.glob("/etc/apt/sources.list.d/*.list") + glob.glob("/etc/apt/sources.list.d/*.sources"))
    return files


def apt_sources():
    """(uri, suite) of every enabled 'deb' entry of this machine's apt sources, in both the
    one-line and the deb822 formats."""
    entries = []
    for path in apt_source_files():
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if path.endswith(".sources"):
            for stanza in re.split(r"\n\s*\n", text):
                fields = {}
                key = None
                for line in stanza.splitlines():
                    if line.startswith("#") or not line.strip():
                        continue
                    if line[0] in " \t" and key:
                        fields[key] += " " + line.strip()
                        continue
                    key, _, value = line.partition(":")
                    key = key.strip().lower()
                    fields[key] = value.strip()
                if "deb" not in fields.get("types", "").split():
                    continue
                if fields.get("enabled", "yes").lower() == "no":
                    continue
                for uri in fields.get("uris", "").split():
                    for suite in fields.get("suites", "").split():
                        entries.append((uri, suite))
        else:
            for line in text.splitlines():
                line = re.sub(r"\[[^]]*\]", "", line.split("#", 1)[0]).split()
                if len(line) >= 3 and line[0] == "deb":
                    entries.append((line[1], line[2]))
    return entries


def mirror():
    """The machine's Debian mirror: the URI of the entry for the release suite itself."""
    entries = apt_sources()
    for uri, suite in entries:
        if suite == SUITE:
            return uri.rstrip("/")
    raise Skip(f"no apt source for {SUITE} in {', '.join(apt_source_files()) or 'no apt sources'}: {entries}")


def reachable(uri):
    try:
        with urllib.request.urlopen(f"{uri}/dists/{SUITE}/Release", timeout=30) as answer:
            answer.read(64)
    except Exception as error:  # any failure to fetch means: not reachable from here
        raise Skip(f"the apt source {uri} cannot be reached: {error}")


def check_machine():
    if os.geteuid() != 0:
        raise Skip("booting a container needs root")
    for tool in ("systemd-nspawn", "debootstrap"):
        if not shutil.which(tool):
            raise Skip(f"{tool} is not installed (tools/setup.sh installs it)")
    try:
        result = run(["unshare", "--mount", "--net", "--pid", "--fork", "--uts", "--ipc", "true"], 30)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise Skip(f"namespaces cannot be made here: {error}")
    if result.returncode != 0:
        raise Skip(f"namespaces cannot be made here: {result.stderr.strip()}")


def package(folder):
    debs = glob.glob(os.path.join(folder, "quillon_*.deb"))
    if len(debs) != 1:
        raise RuntimeError(f"expected one package in {folder}, found {debs}")
    return debs[0]


def dependencies(deb):
    """The package names of the Depends field (the first of alternatives; versions dropped)."""
    depends = run(["dpkg-deb", "-f", deb, "Depends"], 60, check=True).stdout
    names = []
    for item in depends.split(","):
        name = item.split("|")[0].split("(")[0].strip()
        if name:
            names.append(name)
    return names


def make_tree(place, includes):
    """The kept tree, made once for a given content: PLACE/tree, with PLACE/key naming it."""
    key = hashlib.sha256(json.dumps([TREE_FORMAT, SUITE, sorted(includes), DRIVER_UNIT]).encode()).hexdigest()
    tree = os.path.join(place, "tree")
    key_file = os.path.join(place, "key")
    if os.path.isdir(tree) and os.path.exists(key_file) and open(key_file).read() == key:
        log(f"reusing the container tree {tree}")
        return tree
    uri = mirror()
    reachable(uri)
    log(f"making the container tree with debootstrap from {uri} (once; kept in {place})")
    started = time.monotonic()
    shutil.rmtree(place, ignore_errors=True)
    os.makedirs(place)
    new = os.path.join(place, "tree.new")
    result = run(["debootstrap", "--variant=minbase", "--include=" + ",".join(includes), SUITE, new, uri], 2400)
    if result.returncode != 0:
        raise RuntimeError("debootstrap failed:\n" + (result.stdout + result.stderr)[-4000:])
    # The driver unit, enabled; a name for the machine; no getty on the console.
    with open(os.path.join(new, "etc/systemd/system/quillon-test-driver.service"), "w") as f:
        f.write(DRIVER_UNIT)
    os.symlink("/etc/systemd/system/quillon-test-driver.service",
               os.path.join(new, "etc/systemd/system/multi-user.target.wants/quillon-test-driver.service"))
    with open(os.path.join(new, "etc/hostname"), "w") as f:
        f.write("quillon-test\n")
    for unit in ("console-getty.service", "getty@.service"):
        path = os.path.join(new, "etc/systemd/system", unit)
        if not os.path.lexists(path):
            os.symlink("/dev/null", path)
    os.rename(new, tree)
    with open(key_file, "w") as f:
        f.write(key)
    log(f"made the tree in {time.monotonic() - started:.0f} s")
    return tree


class Root:
    """The root that boots: an overlay on the kept tree, or a copy of it."""

    def __init__(self, tree, work):
        self.work = work
        self.path = os.path.join(work, "root")
        self.mounted = False
        self.remove()
        for name in ("upper", "overlay-work", "root"):
            os.makedirs(os.path.join(work, name))
        result = run(["mount", "-t", "overlay", "overlay", "-o",
                      f"lowerdir={tree},upperdir={work}/upper,workdir={work}/overlay-work", self.path], 60)
        if result.returncode == 0:
            self.mounted = True
        else:
            log(f"no overlay ({result.stderr.strip()}): booting a copy of the tree")
            os.rmdir(self.path)
            run(["cp", "-a", "--reflink=auto", tree, self.path], 600, check=True)

    def remove(self):
        if self.mounted:
            run(["umount", "-l", self.path], 60)
            self.mounted = False
        if os.path.ismount(os.path.join(self.work, "root")):
            run(["umount", "-l", os.path.join(self.work, "root")], 60)
        shutil.rmtree(self.work, ignore_errors=True)


def boot(root, shared, phase, console_log):
    """Boots the container once; the driver unit runs the phase and powers it off. Returns a
    text naming what went wrong with the boot itself, or None."""
    with open(os.path.join(shared, "phase"), "w") as f:
        f.write(phase + "\n")
    argv = ["systemd-nspawn", "--quiet", "--register=no", "--keep-unit", "--private-network",
            "--console=read-only", "-D", root, f"--bind={shared}:/quillon-test", "--boot"]
    started = time.monotonic()
    with open(console_log, "w") as out:
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                   start_new_session=True)
        try:
            rc = process.wait(timeout=BOOT_TIMEOUT)
        except subprocess.TimeoutExpired:
            # SIGTERM asks nspawn for a clean power-off; SIGKILL of its group if that hangs too.
            os.killpg(process.pid, 15)
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, 9)
                process.wait()
            return f"boot '{phase}' did not power off within {BOOT_TIMEOUT} s and was ended"
    log(f"boot '{phase}': {time.monotonic() - started:.1f} s, nspawn exit status {rc}")
    if rc != 0:
        return f"boot '{phase}': systemd-nspawn exited with status {rc}"
    return None


def tail(path, lines=40):
    if not os.path.exists(path):
        return ""
    with open(path, errors="replace") as f:
        return "".join(f.readlines()[-lines:])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--debs", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    here = os.path.dirname(os.path.abspath(__file__))
    started = time.monotonic()
    try:
        check_machine()
        current = package(os.path.join(args.debs, "current"))
        upgrade = package(os.path.join(args.debs, "next"))
        tree = make_tree(os.path.join(build, "systemd-root"), TOOLS + dependencies(current))
    except Skip as reason:
        print(f"skipped: {reason}")
        return SKIP

    run_dir = os.path.join(build, "systemd-run")
    shared = os.path.join(run_dir, "shared")
    root = Root(tree, os.path.join(run_dir, "boot"))
    problems = []
    try:
        shutil.rmtree(shared, ignore_errors=True)
        for name, deb in (("current", current), ("next", upgrade)):
            os.makedirs(os.path.join(shared, name))
            shutil.copy(deb, os.path.join(shared, name))
        for name in ("in_container.sh", "page_client.py"):
            shutil.copy(os.path.join(here, name), shared)
        results = os.path.join(shared, "results.txt")
        open(results, "w").close()
        for phase in ("first", "second"):
            problem = boot(root.path, shared, phase, os.path.join(run_dir, f"console-{phase}.txt"))
            if problem:
                problems.append(problem)
                break
            with open(results) as f:
                if f"done {phase}\n" not in f.read():
                    problems.append(f"boot '{phase}' ended before its steps were done")
                    break
    finally:
        root.remove()

    with open(results) as f:
        lines = f.read().splitlines()
    log("results (copied out of the container):")
    for line in lines:
        log("  " + line)
    failed_steps = []
    for step in STEPS:
        mine = [l for l in lines if re.match(rf"^(ok  |FAIL) {re.escape(step)}: ", l)]
        if not mine:
            failed_steps.append(f"{step}: never reached")
        elif any(l.startswith("FAIL") for l in mine):
            failed_steps.append(f"{step}: " + "; ".join(l[5 + len(step) + 2:] for l in mine if l.startswith("FAIL")))
    setup = [l for l in lines if l.startswith("FAIL setup")]
    log(f"wall time {time.monotonic() - started:.0f} s")
    if problems or failed_steps or setup:
        for name in ("console-first.txt", "console-second.txt"):
            text = tail(os.path.join(run_dir, name))
            if text:
                log(f"--- last lines of {name}:\n{text}")
        for name in sorted(glob.glob(os.path.join(shared, "journal-*.txt"))) + \
                sorted(glob.glob(os.path.join(shared, "output-*.txt"))):
            log(f"--- {os.path.basename(name)}:\n{tail(name, 60)}")
        log("FAILED:")
        for problem in problems + setup + failed_steps:
            log("  " + problem)
        return 1
    log("every step held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
