"""A document of about 90 MB, sent as base64 (about 120 MB of request text), through the whole
service to the example agent and back, at the built-in message limit and per-user budget. Prints
the service's peak resident memory (VmHWM) after the exchange; --budget and --keep-running are
for measuring, not for the test."""
import argparse
import asyncio
import base64
import json
import os
import sys
import tempfile

import websockets

sys.path.insert(0, os.path.dirname(__file__))
from e2e_common import ORIGIN, check, launch_service, stop_service, take_machine_locks, wait_for_ports  # noqa: E402
from stack_e2e import Layout, as_user, client_user, start_browser  # noqa: E402

DOCUMENT_BYTES = 90 * 1000 * 1000


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


async def send_document(uri):
    document = base64.b64encode(os.urandom(DOCUMENT_BYTES)).decode("ascii")
    request = json.dumps({"systemcode": "big", "productcode": "ZQHTML_DEFAULT", "funcname": "Store",
                          "document": document})
    del document
    async with websockets.connect(uri, origin=ORIGIN, max_size=None, open_timeout=30, close_timeout=30) as ws:
        await ws.send(json.dumps({"systemcode": "big", "productcode": "ZQHTML_DEFAULT", "funcname": "StartAgent",
                                  "setupurl": "https://x", "agentversion": "1"}))
        start = json.loads(await asyncio.wait_for(ws.recv(), 60))
        check(start.get("result") == 0, "StartAgent answered with result 0")
        size = len(request)
        await ws.send(request)
        reply = await asyncio.wait_for(ws.recv(), 240)
        answer = json.loads(reply)
        check(answer.get("echo") == "ok" and answer.get("agent") == "example", "the agent answered the document")
        check(answer.get("document") == json.loads(request)["document"], "the document came back whole")
        print("request text: %d bytes" % size)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quillon", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--budget", help="a UserMessageBudget other than the built-in one (measuring)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    locks = take_machine_locks()  # noqa: F841 (held to the end)
    user = client_user()
    with tempfile.TemporaryDirectory() as root:
        layout = Layout(root, build, args.quillon, logging=False)
        if args.budget:
            with open(os.path.join(layout.service_dir, "quillon.ini"), "a") as f:
                f.write("UserMessageBudget=%s\n" % args.budget)
        browser, _ = start_browser(layout, build)
        service = launch_service(layout.exe, layout.app_data)
        rc = None
        try:
            wait_for_ports(process=service)
            answered = as_user(user, lambda: asyncio.run(send_document("ws://127.0.0.1:51631/"))) == 0
            print("service VmHWM after the request: %d KiB" % status_kib(service.pid, "VmHWM"))
            check(answered, "a 120 MB request is answered at the built-in limits")
        finally:
            rc = stop_service(service)
            browser.kill()
            browser.wait()
        check(rc == 0, "service stops with exit code 0")
    return 0


if __name__ == "__main__":
    sys.exit(main())
