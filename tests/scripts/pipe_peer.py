#!/usr/bin/env python3
"""An independent client end of an agent pipe, for the tests.

Connects to the socket given as the first argument, reads one message from the server end,
answers it with "peer:" + the message, then waits until the server closes the pipe. The cipher is
the openssl command (AES-256-CBC, zero IV, one-line base64) with the key SHA-256(pass phrase) from
Python's hashlib: nothing of the service's own code is used.

Exit codes: 0 done; 3 the server's header was wrong; 4 the openssl command failed.
"""
import hashlib
import socket
import struct
import subprocess
import sys


def openssl(key_hex, data, decrypt):
    args = ["openssl", "enc", "-aes-256-cbc", "-K", key_hex, "-iv", "0" * 32, "-a", "-A"]
    if decrypt:
        args.insert(2, "-d")
        data += b"\n"
    result = subprocess.run(args, input=data, capture_output=True)
    if result.returncode != 0:
        sys.exit(4)
    return result.stdout.strip(b"\r\n") if not decrypt else result.stdout


def read_exactly(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            return data
        data += chunk
    return data


def main():
    path = sys.argv[1]
    passphrase = sys.argv[2].encode() if len(sys.argv) > 2 else b""
    key_hex = hashlib.sha256(passphrase).hexdigest()

    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    header = read_exactly(sock, 6)
    if len(header) != 6 or header[0] != 9 or header[1] != 5:
        sys.exit(3)
    (length,) = struct.unpack(">I", header[2:])
    text = read_exactly(sock, length)
    message = openssl(key_hex, text, decrypt=True)

    answer = openssl(key_hex, b"peer:" + message, decrypt=False)
    sock.sendall(bytes([8, 5]) + struct.pack(">I", len(answer)) + answer)
    while sock.recv(4096):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
