"""The real quillon executable under a connection flood at a low descriptor limit: while the flood
lasts, accepts fail for want of descriptors and the listeners rest; once the flood has gone, every
port answers a page again at once."""
import argparse
import os
import resource
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from e2e_common import ORIGIN, PORTS, SKIP, check, lay_out_installation, stop_service, wait_for_ports  # noqa: E402

DESCRIPTOR_LIMIT = 256
WAVES = 6
PER_PORT = 400  # more connections per wave than the service has descriptors
KEY = "dGhlIHNhbXBsZSBub25jZQ=="
POLICY_REQUEST = b"<policy-file-request/>\x00"


def launch_limited(exe, app_data):
    env = dict(os.environ, QUILLON_SERVICE="1", AppData=app_data)
    env.pop("NOTIFY_SOCKET", None)

    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT))

    return subprocess.Popen([exe], env=env, preexec_fn=limit)


def flood():
    """Waves of connections to every port, held a moment and dropped together; some send the first
    bytes of a request, most send nothing."""
    for _ in range(WAVES):
        held = []
        for port in PORTS:
            for i in range(PER_PORT):
                try:
                    s = socket.socket()
                    s.setblocking(False)
                    s.connect_ex(("127.0.0.1", port))
                    held.append(s)
                    if i % 4 == 0:
                        try:
                            s.send(b"GET / HT")
                        except OSError:
                            pass
                except OSError:
                    break
        time.sleep(0.4)
        for s in held:
            s.close()


def recv_until(sock, marker, limit=65536):
    data = b""
    while marker not in data and len(data) < limit:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def upgrade(sock):
    sock.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nOrigin: %s\r\n\r\n" % (KEY, ORIGIN)).encode())
    return recv_until(sock, b"\r\n\r\n").startswith(b"HTTP/1.1 101 ")


def page_answered(port, ca, seconds):
    """True when a page on `port` gets its answer within `seconds` of now."""
    deadline = time.time() + seconds
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=seconds) as raw:
            raw.settimeout(max(deadline - time.time(), 0.01))
            if port == 45876:
                raw.sendall(POLICY_REQUEST)
                return recv_until(raw, b"</cross-domain-policy>").endswith(b"</cross-domain-policy>")
            if port == 52075:
                context = ssl.create_default_context(cafile=ca)
                with context.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                    return upgrade(s)
            return upgrade(raw)
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quillon", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--type-checker-needs-descriptors", action="store_true",
                        help="the build's undefined-behaviour checker reads types through descriptors")
    args = parser.parse_args()
    if args.type_checker_needs_descriptors:
        print("skipped: the undefined-behaviour checker cannot read an object's type with no descriptor left")
        return SKIP
    ca = os.path.join(os.path.abspath(args.build), "certs", "quillon-ca.pem")
    with tempfile.TemporaryDirectory() as root:
        exe, app_data = lay_out_installation(root, args.quillon)
        service = launch_limited(exe, app_data)
        try:
            wait_for_ports(process=service)
            flood()
            # The flood is gone: each port answers a page again. A stalled listener never would;
            # the limit only keeps a failing run short on a busy machine.
            for port in PORTS:
                check(page_answered(port, ca, 10.0), "port %d answers a page right after the flood" % port)
            check(service.poll() is None, "the service runs on")
        finally:
            rc = stop_service(service)
        check(rc == 0, "service stops with exit code 0")
    return 0


if __name__ == "__main__":
    sys.exit(main())
