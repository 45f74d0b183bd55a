#!/usr/bin/env python3
"""Fails when a file of a layer folder includes a header of a folder that its library does not link,
or, outside platform/, a header of the operating system.

The layer map (build/layers.txt, written by CMake from the quillon_layer() calls) gives each layer's
direct dependencies; a layer may include headers of itself and of every layer it reaches through
them. An include "X/..." whose first component is a folder of the source tree but not such a layer
(a higher layer, tests/, tools/ ...) is an error too. Includes of files beside the includer are not
judged.

The system's own headers (POSIX's <unistd.h>, <sys/...>, Windows' <windows.h>, ...) belong in
platform/ only, whose per-system files keep them; every other layer builds for every system. The
C++ standard headers (<csignal>, <cerrno> ...) and libraries' headers (<openssl/...>) are allowed.

    check_layers.py --source DIR --layers build/layers.txt
"""
import argparse
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>]+)>', re.M)
PLATFORM_LAYER = "platform"
PER_SYSTEM_HEADER = re.compile(r"_(posix|linux|win)\.h$")

# POSIX and Linux headers, by name or by folder.
POSIX_HEADERS = {
    "poll.h", "unistd.h", "fcntl.h", "strings.h", "pthread.h", "signal.h", "spawn.h", "pwd.h", "grp.h", "dlfcn.h",
    "dirent.h", "termios.h", "syslog.h", "netdb.h", "semaphore.h", "sched.h", "iconv.h", "ifaddrs.h",
    "systemd/sd-daemon.h", "systemd/sd-login.h",
}
POSIX_FOLDERS = ("sys/", "netinet/", "arpa/", "linux/", "net/", "asm/", "bits/")
# Windows headers (names compared without regard to case, as Windows does).
WINDOWS_HEADERS = {
    "windows.h", "winsock2.h", "ws2tcpip.h", "wincrypt.h", "io.h", "process.h", "direct.h", "winsvc.h",
    "wtsapi32.h", "userenv.h", "tlhelp32.h", "iphlpapi.h", "dbghelp.h", "shlobj.h", "aclapi.h",
    "sddl.h", "winternl.h", "ntstatus.h", "mswsock.h", "winbase.h", "windef.h", "winnt.h", "winreg.h",
}


def is_system_header(name):
    lower = name.lower()
    return name in POSIX_HEADERS or name.startswith(POSIX_FOLDERS) or lower in WINDOWS_HEADERS
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".inc"}


def read_layer_map(path):
    layers = {}
    for line in Path(path).read_text().splitlines():
        line = line.strip()
        if not line:
            continue
        name, _, deps = line.partition("=")
        layers[name] = [d for d in deps.split(",") if d]
    return layers


def reachable(layers, name):
    seen, todo = set(), [name]
    while todo:
        layer = todo.pop()
        if layer in seen:
            continue
        seen.add(layer)
        todo.extend(layers.get(layer, []))
    return seen


def system_header_errors(relative, text):
    """The system's headers, and the platform's own per-system headers, included outside platform/."""
    errors = []
    for match in SYSTEM_INCLUDE.finditer(text):
        if is_system_header(match.group(1)):
            line = text.count("\n", 0, match.start(1)) + 1
            errors.append(f"{relative}:{line}: includes <{match.group(1)}>: system headers belong in platform/")
    for match in INCLUDE.finditer(text):
        target = match.group(1)
        if target.startswith(PLATFORM_LAYER + "/") and PER_SYSTEM_HEADER.search(target):
            line = text.count("\n", 0, match.start(1)) + 1
            errors.append(f"{relative}:{line}: includes \"{target}\": a system's own file of platform/, "
                          f"for its implementation files only")
    return errors


def check(source, layers):
    top_folders = {p.name for p in source.iterdir() if p.is_dir() and not p.name.startswith(".")}
    errors = []
    for layer in sorted(layers):
        allowed = reachable(layers, layer)
        folder = source / layer
        if not folder.is_dir():
            errors.append(f"{layer}: the layer map names it, but {folder} does not exist")
            continue
        for path in sorted(folder.rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            text = path.read_text(errors="replace")
            if layer != PLATFORM_LAYER:
                errors.extend(system_header_errors(path.relative_to(source), text))
            for match in INCLUDE.finditer(text):
                target = match.group(1)
                first = target.split("/", 1)[0]
                if "/" not in target or first not in top_folders or first in allowed:
                    continue
                line = text.count("\n", 0, match.start(1)) + 1
                why = "a layer it does not link" if first in layers else "a folder that is no layer below it"
                errors.append(f"{path.relative_to(source)}:{line}: includes \"{target}\": {first}/ is {why} "
                              f"(layer {layer} links {', '.join(sorted(allowed - {layer})) or 'nothing'})")
    return errors


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, type=Path)
    parser.add_argument("--layers", required=True, type=Path)
    args = parser.parse_args()
    layers = read_layer_map(args.layers)
    if not layers:
        print(f"check_layers: no layers in {args.layers}", file=sys.stderr)
        return 2
    errors = check(args.source.resolve(), layers)
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        print(f"check_layers: {len(errors)} include(s) across layers that are not linked, or of system headers "
              f"outside platform/", file=sys.stderr)
        return 1
    print(f"check_layers: {len(layers)} layers, every include follows the links, system headers only in platform/")
    return 0


if __name__ == "__main__":
    sys.exit(main())
