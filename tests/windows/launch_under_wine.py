"""Programs started by quillon.exe running as a service of Wine's service manager, for a page on
this side: "StartAgent" runs the updater (Patchwell.exe) with its four arguments, then the
product's agent program (example_agent.exe as Vellumo.exe), in the session of the page's user;
the page's requests reach the agent and its echo comes back, over ws and wss; when the page
closes, the agent ends. Then the signing products' flow (start, forward, close) with the example
signing client.

Under Wine every program runs as the prefix's one user, so "the page's user" is that user. And
Wine's table of TCP connections names no owning process (every row shows id 0, for which the
service rightly starts nothing): the service under test is therefore quillon_wine_owner.exe,
quillon.exe with a stand-in owner lookup that takes page_relay.exe as the owner of a row that names
none (tests/windows/wine_socket_owner.cpp). The page's connections pass through page_relay.exe,
which plays the browser's network process; everything after the owner is the real service.

Runs in a network namespace and Wine prefix of its own; skipped (77) without the Windows build or
Wine."""
import argparse
import asyncio
import glob
import os
import shutil
import ssl
import subprocess
import sys

import websockets

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import wine_service
from wine_service import wait_until  # noqa: E402
from e2e_common import ORIGIN, check, fail  # noqa: E402
from stack_e2e import exchange, product_request  # noqa: E402

RELAYED = {51631: 41631, 52075: 42075}  # service port: the relay's port for the pages
SETUP_URL = 'https://setup.example/get?x="1"&dir=C:\\d\\'
SIGNING = (("PKI_ORB", ("vrpki", "vrqsigorb"), "VRQSIGORB.exe", "VRQSIGORBSI.exe"),
           ("PKI_YOV", ("vrpki", "vryov"), "VRQSIGYOV.exe", "VRQSIGYOVSI.exe"))


def lay_out(prefix, build_win):
    """quillon_wine_owner.exe as C:\\Quillon\\quillon.exe, Patchwell.exe (the test child, recording
    its arguments), the example agent as Vellumo.exe and the example signing client as the signing
    products' clients, below C:\\ (the product base of C:\\Quillon)."""
    shutil.copy(os.path.join(build_win, "quillon_wine_owner.exe"), prefix.drive_c("Quillon", "quillon.exe"))
    child = os.path.join(build_win, "process_test_child.exe")
    shutil.copy(child, prefix.drive_c("Quillon", "Patchwell.exe"))
    os.makedirs(prefix.drive_c("VELLUMO"))
    shutil.copy(os.path.join(build_win, "examples", "example_agent.exe"), prefix.drive_c("VELLUMO", "Vellumo.exe"))
    for _, folder, client, companion in SIGNING:
        os.makedirs(prefix.drive_c(*folder), exist_ok=True)
        shutil.copy(os.path.join(build_win, "examples", "example_signing_client.exe"), prefix.drive_c(*folder, client))
        shutil.copy(child, prefix.drive_c(*folder, companion))


def updater_args(prefix):
    """A reader of the updater's record of its arguments, which it empties (arms) for the next run."""
    path = prefix.drive_c("Quillon", "Patchwell.exe.args")
    open(path, "w").close()

    def read():
        with open(path, "rb") as f:
            lines = f.read().decode("utf-8", "replace").splitlines()
        open(path, "w").close()
        return lines
    return read


def running(name):
    """The Linux pids of the Wine processes whose program is `name` (any folder): Wine maps a
    program's file into its process. (Their command lines say nothing: a program the service starts
    has the pipe name alone as its command line.)"""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/maps" % pid, "rb") as f:
                maps = f.read().decode("utf-8", "replace")
        except OSError:
            continue
        if any(line.endswith("/" + name) for line in maps.splitlines()):
            found.append(int(pid))
    return found


def start_relay(prefix, build_win):
    out = os.path.join(prefix.root, "relay.out")
    args = []
    for service_port, page_port in RELAYED.items():
        args += [str(page_port), str(service_port)]
    relay = subprocess.Popen(["wine", os.path.join(build_win, "page_relay.exe")] + args, env=prefix.env,
                             stdout=open(out, "w"), stderr=subprocess.STDOUT)
    if not wait_until(lambda: "ready" in open(out).read(), 60):
        relay.kill()
        fail("page_relay.exe never got ready: " + open(out).read())
    return relay


def service_log(prefix):
    return prefix.service_log()


async def start_vellumo(ws, uri, read_updater_args):
    """StartAgent: checks the updater's four arguments and returns the reply."""
    request = product_request("VELLUMO_DEFAULT", "StartAgent", FuncName="StartAgent", setupurl=SETUP_URL,
                              agentversion="1.0 beta")
    reply = await exchange(ws, request)
    args = read_updater_args()
    check(len(args) == 4 and args[:2] == [SETUP_URL, "1.0 beta"] and args[3] == "used",
          "%s: Patchwell.exe ran in the page user's session with its four arguments (%r)" % (uri, args))
    return reply


async def vellumo_flow(uri, ssl_context, read_updater_args):
    async with websockets.connect(uri, origin=ORIGIN, ssl=ssl_context) as ws:
        reply = await start_vellumo(ws, uri, read_updater_args)
        check('"result" : 0' in reply and '"FuncName" : "StartAgent"' in reply, uri + ": VELLUMO_DEFAULT StartAgent")
        check(len(running("Vellumo.exe")) == 1, uri + ": Vellumo.exe runs")
        reply = await exchange(ws, product_request("VELLUMO_DEFAULT", "Make", FuncName="Make", text="안녕"))
        check('"echo" : "ok"' in reply and '"text" : "안녕"' in reply, uri + ": the agent's echo comes back")
    check(wait_until(lambda: not running("Vellumo.exe"), 30), uri + ": the agent ends once the page has closed")


async def signing_flow(uri, ssl_context):
    for code, _, client, _ in SIGNING:
        async with websockets.connect(uri, origin=ORIGIN, ssl=ssl_context) as ws:
            reply = await exchange(ws, product_request(code, "StartAgent", setupurl="https://x", agentversion="1.0"))
            check('"result" : 0' in reply, "%s %s: StartAgent" % (uri, code))
            check(len(running(client)) == 1, "%s %s: the signing client runs" % (uri, code))
            reply = await exchange(ws, product_request(code, "Sign", data="abc"))
            check('"signed" : "example"' in reply, "%s %s: a request is forwarded and answered" % (uri, code))
        check(wait_until(lambda: not running(client), 30), "%s %s: the client is ended with the page" % (uri, code))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-win", required=True, help="the build folder of tools/build-windows.sh")
    args = parser.parse_args()
    build_win = os.path.abspath(args.build_win)
    wine_service.require(build_win)
    for program in ("quillon_wine_owner.exe", "process_test_child.exe", "page_relay.exe", os.path.join("examples", "example_agent.exe"),
                    os.path.join("examples", "example_signing_client.exe")):
        if not os.path.isfile(os.path.join(build_win, program)):
            wine_service.skip("%s/%s is not built (bash tools/build-windows.sh builds it)" % (build_win, program))
    wine_service.in_own_netns()
    ssl_context = ssl.create_default_context(cafile=os.path.join(build_win, "certs", "quillon-ca.pem"))
    with wine_service.WinePrefix(build_win) as prefix:
        lay_out(prefix, build_win)
        read_updater_args = updater_args(prefix)
        status, output = prefix.install_and_start()
        check(status == 0, "quillon.exe i and s (status %d: %s)" % (status, output.strip()[-500:]))
        relay = start_relay(prefix, build_win)
        try:
            for uri, context in (("ws://127.0.0.1:%d" % RELAYED[51631], None),
                                 ("wss://127.0.0.1:%d" % RELAYED[52075], ssl_context)):
                asyncio.run(vellumo_flow(uri, context, read_updater_args))
                asyncio.run(signing_flow(uri, context))
        finally:
            relay.kill()
            log = service_log(prefix)
            prefix.wine("sc", "stop", wine_service.SERVICE)
        for line in ("ExcuteAsUser() UserToken Fail", "ExcuteAsUser() CreateEnvironmentBlock Fail",
                     "ExcuteAsUser() CreateProcessAsUser Fail"):
            check(line not in log, "the service's log has no \"%s\"" % line)
    print("launch under Wine: passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
