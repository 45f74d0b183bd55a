"""The signing and key products through the running service, over ws:// and wss://: the real
quillon in a temporary installed layout, a stand-in browser that decides the user, a stand-in
updater, the example signing client as each product's client and a lingering test program as each
companion. For each product: StartAgent, two relayed requests, then the page closes its socket:
the client ends; companions stay, as the products expect."""
import argparse
import asyncio
import os
import shutil
import ssl
import sys
import tempfile
import time

import websockets

sys.path.insert(0, os.path.dirname(__file__))
from e2e_common import ORIGIN, check, launch_service, stop_service, take_machine_locks, wait_for_ports  # noqa: E402
from stack_e2e import Layout, exchange, product_request, start_browser, styled  # noqa: E402

# product code, folder, client, companion, a request that starts a companion
PRODUCTS = (
    ("PKI_ORB", os.path.join("vrpki", "vrqsigorb"), "VRQSIGORB.exe", "VRQSIGORBSI.exe", "DKRVSessionEncrypt"),
    ("PKI_YOV", os.path.join("vrpki", "vryov"), "VRQSIGYOV.exe", "VRQSIGYOVSI.exe", "DKRVSessionDecrypt"),
    ("PKI_ODRA", "VRQSIGODRA", "VRQSIGODRA.exe", "VRQSIGODRASI.exe", "GetExistKey"),
)


def install_products(layout, build):
    client = os.path.join(build, "examples", "example_signing_client")
    companion = os.path.join(build, "tests", "signing_probe")  # without arguments it lingers
    for _, folder, client_name, companion_name, _ in PRODUCTS:
        path = os.path.join(layout.root, folder)
        os.makedirs(path, exist_ok=True)
        shutil.copy(client, os.path.join(path, client_name))
        shutil.copy(companion, os.path.join(path, companion_name))
        os.chmod(path, 0o755)
    os.chmod(os.path.join(layout.root, "vrpki"), 0o755)


def processes(layout, folder, name):
    """(pid, uid) of the running processes whose program is <root>/<folder>/<name>."""
    path = os.path.join(layout.root, folder, name)
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink("/proc/%s/exe" % pid) == path:
                found.append((int(pid), os.stat("/proc/%s" % pid).st_uid))
        except OSError:
            pass
    return found


def wait_for(condition, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def end_all(layout):
    for _, folder, client, companion, _ in PRODUCTS:
        for name in (client, companion):
            for pid, _ in processes(layout, folder, name):
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass


async def one_product(uri, ssl_context, layout, browser_uid, product):
    code, folder, client, companion, session_function = product
    layout.updater_exit(0)
    async with websockets.connect(uri, origin=ORIGIN, ssl=ssl_context) as ws:
        start = product_request(code, "StartAgent", setupurl="https://x", agentversion="1.0")
        reply = await exchange(ws, start)
        check(reply == styled({"agentversion": "1.0", "funcname": "StartAgent", "productcode": code, "result": 0,
                               "setupurl": "https://x", "systemcode": "e2e"}), "%s %s: StartAgent answer" % (uri, code))
        clients = processes(layout, folder, client)
        check(len(clients) == 1 and clients[0][1] == browser_uid, "%s %s: one client, as the page's user" % (uri, code))

        reply = await exchange(ws, product_request(code, "Sign", text="서명할 글"))
        check(reply == styled({"funcname": "Sign", "productcode": code, "signed": "example", "systemcode": "e2e",
                               "text": "서명할 글"}), "%s %s: a request is relayed, Korean included" % (uri, code))
        reply = await exchange(ws, product_request(code, session_function, n=2))
        check(reply == styled({"funcname": session_function, "n": 2, "productcode": code, "signed": "example",
                               "systemcode": "e2e"}), "%s %s: a second request is relayed" % (uri, code))
        check(wait_for(lambda: len(processes(layout, folder, companion)) == 1),
              "%s %s: %s starts one companion" % (uri, code, session_function))
    # The page has closed its socket.
    check(wait_for(lambda: not processes(layout, folder, client)), "%s %s: the client ends with the page" % (uri, code))
    time.sleep(0.3)
    check(len(processes(layout, folder, companion)) == 1, "%s %s: the companion stays" % (uri, code))
    for pid, _ in processes(layout, folder, companion):
        os.kill(pid, 9)
    check(wait_for(lambda: not processes(layout, folder, companion)), "%s %s: companion cleaned up" % (uri, code))


async def products_on_one_connection(uri, ssl_context, layout):
    """A page that signs with several products on one connection: each is started and served."""
    layout.updater_exit(0)
    async with websockets.connect(uri, origin=ORIGIN, ssl=ssl_context) as ws:
        for code, _, _, _, _ in PRODUCTS:
            reply = await exchange(ws, product_request(code, "StartAgent", setupurl="u", agentversion="1"))
            check('"result" : 0' in reply, "%s %s: StartAgent after other products on the connection" % (uri, code))
        for code, _, _, _, _ in PRODUCTS:
            reply = await exchange(ws, product_request(code, "Sign", text="x"))
            check('"signed" : "example"' in reply, "%s %s: served beside the other products" % (uri, code))
    for _, folder, client, _, _ in PRODUCTS:
        check(wait_for(lambda: not processes(layout, folder, client)), "%s %s: the client ends with the page" % (uri, client))


async def start_failure(uri, ssl_context, layout):
    """PKI_ODRA's reply when its client cannot be started, as the page sees it."""
    path = os.path.join(layout.root, "VRQSIGODRA", "VRQSIGODRA.exe")
    os.rename(path, path + ".away")
    try:
        async with websockets.connect(uri, origin=ORIGIN, ssl=ssl_context) as ws:
            reply = await exchange(ws, product_request("PKI_ODRA", "StartAgent", setupurl="u", agentversion="1"))
    finally:
        os.rename(path + ".away", path)
    expected = ('{\n   "agentversion" : "1",\n   "errmsg" : "VRQSIGODRA 클라이언트가 정상적으로 실행되지 않았습니다.",\n'
                '   "errnum" : 2576875520,\n   "funcname" : "StartAgent",\n   "productcode" : "PKI_ODRA",\n'
                '   "result" : -1,\n   "setupurl" : "u",\n   "systemcode" : "e2e"\n}\n')
    check(reply == expected, uri + ": PKI_ODRA's start failure reply")


async def run_all(layout, ca, browser_uid):
    tls = ssl.create_default_context(cafile=ca)
    for uri, context in (("ws://127.0.0.1:51631", None), ("wss://127.0.0.1:52075", tls)):
        for product in PRODUCTS:
            await one_product(uri, context, layout, browser_uid, product)
        await products_on_one_connection(uri, context, layout)
        await start_failure(uri, context, layout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quillon", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    locks = take_machine_locks()  # noqa: F841 (held to the end)
    with tempfile.TemporaryDirectory() as root:
        layout = Layout(root, build, args.quillon)
        install_products(layout, build)
        browser, _ = start_browser(layout, build)
        browser_uid = os.getuid()  # the page's own user decides, not the browser process
        service = launch_service(layout.exe, layout.app_data)
        try:
            wait_for_ports(process=service)
            asyncio.run(run_all(layout, os.path.join(build, "certs", "quillon-ca.pem"), browser_uid))
        except BaseException:
            print(layout.logs()[-6000:], file=sys.stderr)
            raise
        finally:
            rc = stop_service(service)
            browser.kill()
            browser.wait()
            end_all(layout)
        check(rc == 0, "service stops with exit code 0")
    return 0


if __name__ == "__main__":
    sys.exit(main())
