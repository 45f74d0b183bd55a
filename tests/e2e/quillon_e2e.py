"""The real quillon executable, run as the service in a temporary layout: policy answers, the
opening handshake on the plain and TLS ports, the dispatcher's answer to a message that is not
JSON, and a stop that ends the accept threads."""
import argparse
import base64
import glob
import hashlib
import os
import socket
import ssl
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from e2e_common import ORIGIN, check, launch_service, lay_out_installation, stop_service, wait_for_ports  # noqa: E402

POLICY = (b"<?xml version='1.0'?><!DOCTYPE cross-domain-policy SYSTEM "
          b"'http://www.adobe.com/xml/dtds/cross-domain-policy.dtd'><cross-domain-policy>"
          b"<site-control permitted-cross-domain-policies='master-only'/>"
          b"<allow-access-from domain='*' to-ports='52075,51631' /></cross-domain-policy>")
KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def read_all(sock):
    data = b""
    while True:
        try:
            chunk = sock.recv(4096)
        except (ConnectionResetError, ssl.SSLError):
            break
        if not chunk:
            break
        data += chunk
    return data


def policy(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"<policy-file-request/>\x00")
        return read_all(s)


def recv_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def read_frame(sock):
    """One unmasked frame from the service: its header and payload as they came."""
    header = recv_exactly(sock, 2)
    if len(header) < 2:
        return header
    length = header[1] & 0x7F
    extended = b""
    if length == 126:
        extended = recv_exactly(sock, 2)
        length = int.from_bytes(extended, "big")
    elif length == 127:
        extended = recv_exactly(sock, 8)
        length = int.from_bytes(extended, "big")
    return header + extended + recv_exactly(sock, length)


def upgrade_then_message(sock):
    sock.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nOrigin: %s\r\n\r\n" % (KEY, ORIGIN)).encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = sock.recv(1)
        if not chunk:
            break
        answer += chunk
    sock.sendall(b"\x81\x82abcd" + bytes(a ^ b for a, b in zip(b"hi", b"ab")))
    return answer.decode("latin-1"), read_frame(sock)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quillon", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    ca = os.path.join(os.path.abspath(args.build), "certs", "quillon-ca.pem")
    with tempfile.TemporaryDirectory() as root:
        exe, app_data = lay_out_installation(root, args.quillon)
        dump = os.path.join(app_data, "OrvixSolutions", "Dump")
        with open(os.path.join(dump, "set_log.ini"), "w") as f:
            f.write("[PQuillon]\nUSE_LOG=ON\n")
        service = launch_service(exe, app_data)
        try:
            wait_for_ports(process=service)
            check(policy(45876) == POLICY, "policy answer on 45876")
            check(policy(51631) == POLICY, "policy answer on 51631")
            with socket.create_connection(("127.0.0.1", 51631), timeout=10) as s:
                answer, rest = upgrade_then_message(s)
            accept = base64.b64encode(hashlib.sha1((KEY + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
            check(answer.startswith("HTTP/1.1 101 Switching Protocols\r\n") and accept in answer, "handshake on 51631")
            check(rest.startswith(b"\x81") and b'"errnum" : 4097' in rest,
                  "a message that is not JSON gets the dispatcher's 4097 reply")
            context = ssl.create_default_context(cafile=ca)
            with socket.create_connection(("127.0.0.1", 52075), timeout=10) as raw:
                with context.wrap_socket(raw, server_hostname="127.0.0.1") as s:
                    answer, _ = upgrade_then_message(s)
            check(answer.startswith("HTTP/1.1 101 Switching Protocols\r\n"), "handshake over TLS on 52075")
        finally:
            rc = stop_service(service)
        check(rc == 0, "service stops with exit code 0")
        log = "".join(open(p, encoding="latin-1").read() for p in glob.glob(os.path.join(dump, "*.log")))
        for line in ("STOP AcceptThread", "AcceptThread Success!", "AcceptThread_SSL Success!",
                     "AcceptThread_FSP Success!", "Flash Socket Policy Success", "SSL_accept Success",
                     "SubHandler end"):
            check(line in log, "log has " + repr(line))
    return 0


if __name__ == "__main__":
    sys.exit(main())
