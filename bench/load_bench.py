#!/usr/bin/python3
"""Load run of the whole service: the real quillon in a temporary installed layout (the example
agent as the products' agent program, a stand-in updater, a stand-in browser process), N WebSocket
connections on 127.0.0.1 (their agents run as this process's user, the connections' owner) each
starting its agent and then sending M relayed requests one after another. Every request carries
its own id, and every reply must carry the id of the request it answers. Prints throughput, latency
and the service's memory and threads; judges no figure. Exits 1 when a reply was lost or wrong, 2
when the service's ports are taken."""
import argparse
import asyncio
import fcntl
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from e2e_common import ORIGIN, PORTS, wait_for_ports  # noqa: E402
from stack_e2e import Layout, start_browser  # noqa: E402

PRODUCT = "ZQHTML_DEFAULT"  # served by the agent in INKVAN/Inkvane.exe
REPLY_TIMEOUT = 60


def processes_under(root):
    """Ids of the processes whose executable lies in `root` (the agents, wherever they were started)."""
    found = []
    prefix = root.rstrip("/") + "/"
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            if os.readlink("/proc/%s/exe" % entry).startswith(prefix):
                found.append(int(entry))
        except OSError:
            pass
    return found


def end_processes_under(root):
    pids = processes_under(root)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    deadline = time.time() + 5
    while processes_under(root) and time.time() < deadline:
        time.sleep(0.05)
    return len(pids)


def status_fields(pid):
    fields = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
    except OSError:
        pass
    return fields


def ports_taken():
    taken = []
    for port in PORTS:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            taken.append(port)
        except OSError:
            pass
    return taken


def percentile(sorted_values, fraction):
    """Nearest rank."""
    if not sorted_values:
        return float("nan")
    rank = max(1, int(-(-fraction * len(sorted_values) // 1)))
    return sorted_values[min(rank, len(sorted_values)) - 1]


class Run:
    def __init__(self, args):
        self.args = args
        self.start_latencies = []
        self.latencies = []
        self.errors = []
        self.ready = 0
        self.all_ready = asyncio.Event()
        self.peak_threads = 0
        self.relay_started = None
        self.agents = 0
        self.agent_dir = None

    def error(self, text):
        self.errors.append(text)

    def request(self, funcname, rid, **extra):
        body = {"systemcode": "bench", "productcode": PRODUCT, "funcname": funcname, "id": rid}
        body.update(extra)
        return json.dumps(body)

    async def exchange(self, ws, text):
        began = time.perf_counter()
        await ws.send(text)
        reply = await asyncio.wait_for(ws.recv(), REPLY_TIMEOUT)
        return reply, time.perf_counter() - began

    def mark_ready(self):
        self.ready += 1
        if self.ready == self.args.connections:
            self.relay_started = time.perf_counter()
            self.agents = len(processes_under(self.agent_dir)) if self.agent_dir else 0
            self.all_ready.set()

    async def connection(self, index, uri, context):
        counted = False
        try:
            async with websockets.connect(uri, origin=ORIGIN, ssl=context, max_size=None,
                                          ping_interval=None, open_timeout=REPLY_TIMEOUT) as ws:
                text = self.request("StartAgent", "c%d-start" % index, setupurl="https://127.0.0.1/setup",
                                    agentversion="1.0")
                reply, latency = await self.exchange(ws, text)
                self.start_latencies.append(latency)
                answer = json.loads(reply)
                if answer.get("result") != 0 or answer.get("funcname") != "StartAgent":
                    self.error("connection %d: StartAgent answered %r" % (index, reply))
                    return
                counted = True
                self.mark_ready()
                await self.all_ready.wait()
                await self.relay(index, ws)
        except (asyncio.TimeoutError, OSError, websockets.WebSocketException, ValueError) as e:
            self.error("connection %d: %s: %s" % (index, type(e).__name__, e))
        finally:
            if not counted:
                self.mark_ready()  # the others need not wait for a connection that failed

    async def relay(self, index, ws):
        data = "x" * self.args.payload
        for i in range(self.args.requests):
            rid = "c%d-r%d" % (index, i)
            reply, latency = await self.exchange(ws, self.request("Echo", rid, data=data))
            answer = json.loads(reply)
            if answer.get("id") != rid or answer.get("echo") != "ok" or answer.get("data") != data:
                self.error("connection %d: request %s was answered with id %r, echo %r, data of %d bytes" % (
                    index, rid, answer.get("id"), answer.get("echo"), len(str(answer.get("data", "")))))
                return
            self.latencies.append(latency)

    async def sample(self, pid):
        while True:
            threads = status_fields(pid).get("Threads")
            if threads:
                self.peak_threads = max(self.peak_threads, int(threads))
            await asyncio.sleep(0.05)

    async def run(self, pid, uri, context):
        sampler = asyncio.create_task(self.sample(pid))
        began = time.perf_counter()
        try:
            await asyncio.gather(*(self.connection(i, uri, context) for i in range(self.args.connections)))
        finally:
            sampler.cancel()
        self.finished = time.perf_counter()
        self.began = began


def report(run, service_pid):
    args = run.args
    expected = args.connections * args.requests
    lat = sorted(run.latencies)
    start = sorted(run.start_latencies)
    ms = lambda s: "%.2f ms" % (s * 1000)  # noqa: E731
    status = status_fields(service_pid)
    relay_wall = run.finished - run.relay_started if run.relay_started else float("nan")
    print("connections                  %d (%s)" % (args.connections, "wss" if args.tls else "ws"))
    print("relayed requests             %d of %d answered, each with its own request's id" % (len(lat), expected))
    print("request size                 %d bytes" % len(run.request("Echo", "c0-r0", data="x" * args.payload)))
    print("start phase wall time        %.2f s (connect + StartAgent on every connection)" %
          ((run.relay_started or run.finished) - run.began))
    if start:
        print("StartAgent latency p50/max   %s / %s" % (ms(percentile(start, 0.5)), ms(start[-1])))
    print("relay wall time              %.2f s" % relay_wall)
    print("requests/s                   %.0f" % (len(lat) / relay_wall if relay_wall > 0 else 0))
    if lat:
        print("latency p50/p90/p99/max      %s / %s / %s / %s" % (
            ms(percentile(lat, 0.5)), ms(percentile(lat, 0.9)), ms(percentile(lat, 0.99)), ms(lat[-1])))
    print("service peak RSS (VmHWM)     %s" % status.get("VmHWM", "?"))
    print("service RSS at end (VmRSS)   %s" % status.get("VmRSS", "?"))
    print("service threads peak/end     %d / %s" % (run.peak_threads, status.get("Threads", "?")))
    print("agent processes (relay)      %d" % run.agents)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"), help="build folder")
    parser.add_argument("--quillon", help="service executable (default: <build>/quillon)")
    parser.add_argument("--connections", type=int, default=50)
    parser.add_argument("--requests", type=int, default=100, help="relayed requests per connection")
    parser.add_argument("--payload", type=int, default=100, help="bytes of the data member of each request")
    parser.add_argument("--tls", action="store_true", help="use wss://127.0.0.1:52075")
    parser.add_argument("--timeout", type=float, default=300, help="seconds before the run gives up")
    args = parser.parse_args()
    if args.connections < 1 or args.requests < 0 or args.payload < 0:
        parser.error("counts must not be negative, and there must be a connection")
    build = os.path.abspath(args.build)
    quillon = os.path.abspath(args.quillon or os.path.join(build, "quillon"))

    # Tests elsewhere start stand-in browsers and updaters too: take the machine-wide locks.
    locks = [open("/tmp/quillon-test-%s.lock" % name, "a") for name in ("browser", "updater")]
    for lock in locks:
        fcntl.flock(lock, fcntl.LOCK_EX)
    taken = ports_taken()
    if taken:
        print("load_bench: ports %s on 127.0.0.1 are in use; the service needs them free" % taken, file=sys.stderr)
        return 2

    with tempfile.TemporaryDirectory(prefix="quillon-load-") as root:
        layout = Layout(root, build, quillon, logging=False)  # the figures are of the service, not its log
        browser, _ = start_browser(layout, build)
        env = dict(os.environ, QUILLON_SERVICE="1", AppData=layout.app_data)
        env.pop("NOTIFY_SOCKET", None)
        env.pop("QUILLON_DEBUG_OUTPUT", None)
        service = subprocess.Popen([layout.exe], env=env)
        run = Run(args)
        run.agent_dir = os.path.join(root, "INKVAN")
        try:
            wait_for_ports(process=service)
            context = None
            uri = "ws://127.0.0.1:51631"
            if args.tls:
                context = ssl.create_default_context(cafile=os.path.join(build, "certs", "quillon-ca.pem"))
                uri = "wss://127.0.0.1:52075"
            try:
                asyncio.run(asyncio.wait_for(run.run(service.pid, uri, context), args.timeout))
            except asyncio.TimeoutError:
                run.error("the run did not end within %.0f s" % args.timeout)
                run.finished = time.perf_counter()
                run.began = getattr(run, "began", run.finished)
            report(run, service.pid)
        finally:
            service.send_signal(signal.SIGTERM)
            try:
                service.wait(timeout=30)
            except subprocess.TimeoutExpired:
                service.kill()
                service.wait()
                run.error("the service did not stop on SIGTERM")
            browser.kill()
            browser.wait()
            end_processes_under(root)
    for text in run.errors[:20]:
        print("ERROR: " + text, file=sys.stderr)
    if len(run.errors) > 20:
        print("ERROR: ... %d more" % (len(run.errors) - 20), file=sys.stderr)
    return 1 if run.errors else 0


if __name__ == "__main__":
    sys.exit(main())
