"""Shared helpers of the end-to-end tests: starting a server process, waiting for its ports, serving
a test page to a browser."""
import fcntl
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

SKIP = 77  # ctest's skip code for a missing outside tool
PORTS = (51631, 52075, 45876)
ORIGIN = "http://127.0.0.1:8080"


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)
    print("ok: " + message)


def wait_for_ports(ports=PORTS, process=None, seconds=20):
    deadline = time.time() + seconds
    for port in ports:
        while True:
            if process is not None and process.poll() is not None:
                fail("server ended early with %s" % process.returncode)
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline:
                    fail("port %d never opened" % port)
                time.sleep(0.1)


def wait_or_kill(process, seconds, what):
    """The exit code of a process asked to end; one that does not end in time is killed and fails
    the test."""
    try:
        return process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        fail(what + " did not stop")


def lay_out_installation(root, quillon):
    """The service copied into ROOT/Quillon with a quillon.ini that allows the test's origin (the
    built-in defaults allow none), and an empty dump folder. Returns (exe, app_data)."""
    os.makedirs(os.path.join(root, "Quillon"))
    exe = os.path.join(root, "Quillon", "quillon")
    shutil.copy(quillon, exe)
    with open(os.path.join(root, "Quillon", "quillon.ini"), "w") as f:
        f.write("[Quillon]\nAllowedOrigins=%s\n" % ORIGIN)
    app_data = os.path.join(root, "AppData")
    os.makedirs(os.path.join(app_data, "OrvixSolutions", "Dump"))
    return exe, app_data


def launch_service(exe, app_data, **extra_env):
    """Starts the service program `exe` as the service manager would (QUILLON_SERVICE=1, without a
    notification socket), its dump folder under `app_data`, with `extra_env` added."""
    env = dict(os.environ, QUILLON_SERVICE="1", AppData=app_data, **extra_env)
    env.pop("NOTIFY_SOCKET", None)
    return subprocess.Popen([exe], env=env)


def take_machine_locks():
    """Tests elsewhere start stand-in browsers and updaters too: the machine-wide locks, held while
    the returned files stay open."""
    locks = [open("/tmp/quillon-test-%s.lock" % name, "a") for name in ("browser", "updater")]
    for lock in locks:
        fcntl.flock(lock, fcntl.LOCK_EX)
    return locks


def stop_service(process):
    """Stops the service as the service manager would and returns its exit code."""
    process.send_signal(signal.SIGTERM)
    return wait_or_kill(process, 30, "service")


def start_echo_server(echo, origins):
    process = subprocess.Popen([echo, ",".join(origins)], stdin=subprocess.PIPE)
    wait_for_ports(process=process)
    return process


def stop_echo_server(process):
    process.stdin.close()
    return wait_or_kill(process, 20, "server")


def hixie_request(origin):
    """A hixie-76 handshake with the draft's own example keys."""
    return ("GET /demo HTTP/1.1\r\nHost: example.com\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\nSec-WebSocket-Protocol: sample\r\n"
            "Upgrade: WebSocket\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
            "Origin: " + origin + "\r\n\r\n^n:ds[4U").encode("latin-1")


def hixie_exchange(port, origin, message):
    """The draft's own example keys; returns (answer, proof, echoed frame)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(hixie_request(origin))
        data = b""
        while b"\r\n\r\n" not in data or len(data) < data.index(b"\r\n\r\n") + 4 + 16:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        end = data.index(b"\r\n\r\n") + 4
        answer, proof = data[:end], data[end:end + 16]
        rest = data[end + 16:]
        s.sendall(b"\x00" + message.encode("utf-8") + b"\xff")
        while not rest.endswith(b"\xff"):
            chunk = s.recv(4096)
            if not chunk:
                break
            rest += chunk
        return answer.decode("latin-1"), proof, rest


def tool(name):
    for folder in os.environ.get("PATH", "").split(os.pathsep) + ["/usr/bin"]:
        path = os.path.join(folder, name)
        if os.access(path, os.X_OK):
            return path
    return None


def serve_page(page, results, port=0):
    """Serves `page` (bytes) at / of http://127.0.0.1:PORT (0: a free one) from a thread, and appends
    each JSON report that the page posts (at most 1 MiB) to `results`. Returns the server."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path.split("?")[0] != "/":
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def do_POST(self):
            length = min(int(self.headers.get("Content-Length", "0")), 1 << 20)
            results.append(json.loads(self.rfile.read(length).decode("utf-8")))
            self.send_response(204)
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
