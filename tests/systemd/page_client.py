#!/usr/bin/env python3
"""What a page does, with nothing but Python's standard library: the WebSocket opening handshake
with an Origin, one JSON request as a masked text frame, and the service's answer. Over wss the
server's certificate is checked against the system store (/etc/ssl/certs) and must be valid for
127.0.0.1.

Usage: page_client.py --url ws://127.0.0.1:51631 --origin https://page.example
Exit status 0 when the request is answered: the dispatcher's reply to a request that names no
product (errnum 8204), with the request's systemcode in it."""
import argparse
import base64
import hashlib
import json
import os
import socket
import ssl
import sys
import urllib.parse

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def recv_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError("the connection closed after %d of %d bytes" % (len(data), count))
        data += chunk
    return data


def read_frame(sock):
    first, second = recv_exactly(sock, 2)
    length = second & 0x7F
    if length == 126:
        length = int.from_bytes(recv_exactly(sock, 2), "big")
    elif length == 127:
        length = int.from_bytes(recv_exactly(sock, 8), "big")
    return first & 0x0F, recv_exactly(sock, length)


def text_frame(payload):
    mask = os.urandom(4)
    header = bytes([0x81])
    if len(payload) < 126:
        header += bytes([0x80 | len(payload)])
    else:
        header += bytes([0x80 | 126]) + len(payload).to_bytes(2, "big")
    return header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--origin", required=True)
    args = parser.parse_args()
    url = urllib.parse.urlsplit(args.url)
    sock = socket.create_connection((url.hostname, url.port), timeout=20)
    if url.scheme == "wss":
        context = ssl.create_default_context()  # the system store
        sock = context.wrap_socket(sock, server_hostname=url.hostname)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET / HTTP/1.1\r\nHost: {url.hostname}:{url.port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                  f"Origin: {args.origin}\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            break
        head += chunk
    status = head.split(b"\r\n", 1)[0].decode("latin-1")
    accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
    if not status.startswith("HTTP/1.1 101") or accept.encode() not in head:
        print("handshake refused: " + repr(head.decode("latin-1")))
        return 1
    request = {"systemcode": "systemd-e2e", "funcname": "Sign"}
    sock.sendall(text_frame(json.dumps(request).encode()))
    opcode, payload = read_frame(sock)
    reply = json.loads(payload.decode("utf-8"))
    print(payload.decode("utf-8"))
    if opcode != 1 or reply.get("errnum") != 8204 or reply.get("systemcode") != "systemd-e2e":
        print("not the expected answer")
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, EOFError, ValueError) as error:
        print(f"{type(error).__name__}: {error}")
        sys.exit(1)
