"""A fixed set of exchanges with a running service on 127.0.0.1, printed as a transcript of what
each got back, byte for byte (Python bytes literals). The Windows service test checks the
transcript's lines; the differential test compares the transcripts of the Linux and the Windows
programs."""
import argparse
import os
import socket
import ssl
import sys

sys.path.insert(0, os.path.dirname(__file__))
from e2e_common import ORIGIN, hixie_request  # noqa: E402
from quillon_e2e import KEY, policy, read_all, read_frame  # noqa: E402


def handshake(sock, origin):
    sock.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nOrigin: %s\r\n\r\n"
                  % (KEY, origin)).encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = sock.recv(1)
        if not chunk:
            break
        answer += chunk
    return answer


def masked_text(payload):
    mask = b"abcd"
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    assert len(payload) < 126
    return b"\x81" + bytes([0x80 | len(payload)]) + mask + body


def exchange(sock, origin, message):
    answer = handshake(sock, origin)
    if not answer.startswith(b"HTTP/1.1 101"):
        return answer + read_all(sock)
    sock.sendall(masked_text(message))
    return answer + read_frame(sock)


def plain(origin, message):
    with socket.create_connection(("127.0.0.1", 51631), timeout=20) as s:
        return exchange(s, origin, message)


def tls(ca, origin, message):
    context = ssl.create_default_context(cafile=ca)
    with socket.create_connection(("127.0.0.1", 52075), timeout=20) as raw:
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as s:
            return exchange(s, origin, message)


def hixie(origin):
    """The hixie-76 answer and its 16-byte proof, or what a refused handshake gets."""
    with socket.create_connection(("127.0.0.1", 51631), timeout=20) as s:
        s.sendall(hixie_request(origin))
        answer = b""
        while b"\r\n\r\n" not in answer or len(answer) < answer.index(b"\r\n\r\n") + 4 + 16:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
        return answer


def cases(ca):
    """(name, exchange) in the transcript's order."""
    return [
        ("policy 45876", lambda: policy(45876)),
        ("policy 51631", lambda: policy(51631)),
        ("ws not json", lambda: plain(ORIGIN, b"hi")),
        ("ws refused origin", lambda: plain("http://evil.example", b"hi")),
        ("ws unknown product", lambda: plain(ORIGIN, b'{"productcode":"NOPE","funcname":"StartAgent"}')),
        ("ws no funcname", lambda: plain(ORIGIN, b'{"productcode":"VELLUMO"}')),
        ("hixie-76 handshake", lambda: hixie(ORIGIN)),
        ("hixie-76 refused origin", lambda: hixie("http://evil.example")),
        ("wss not json", lambda: tls(ca, ORIGIN, b"hi")),
        ("wss refused origin", lambda: tls(ca, "http://evil.example", b"hi")),
    ]


def transcript(ca):
    """{name: what came back}; a failed exchange reads as the name of its exception."""
    results = {}
    for name, run in cases(ca):
        try:
            results[name] = run()
        except (OSError, ssl.SSLError, ValueError) as e:
            results[name] = ("failed: %s" % type(e).__name__).encode()
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ca", required=True, help="the build's quillon-ca.pem")
    args = parser.parse_args()
    for name, result in transcript(args.ca).items():
        print("%s: %r" % (name, result), flush=True)


if __name__ == "__main__":
    main()
