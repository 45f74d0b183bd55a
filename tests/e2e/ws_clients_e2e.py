"""Clients written by others against the WebSocket server (echo handler): Python's websockets and
Node's ws over ws:// and wss://, openssl s_client, and a hixie-76 client of our own. Each trusts
only the authority made by the build."""
import argparse
import asyncio
import os
import shutil
import ssl
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from e2e_common import ORIGIN, SKIP, check, fail, hixie_exchange, start_echo_server, stop_echo_server, tool  # noqa: E402

MESSAGE = "hello \ud55c\uae00"  # Korean text both ways


def python_client(url, ca):
    import websockets

    async def run():
        context = None
        if url.startswith("wss"):
            context = ssl.create_default_context(cafile=ca)
        async with websockets.connect(url, origin=ORIGIN, ssl=context, compression=None) as ws:
            await ws.send(MESSAGE)
            first = await asyncio.wait_for(ws.recv(), 10)
            await ws.send("x" * 70000)
            second = await asyncio.wait_for(ws.recv(), 10)
            # A ping is answered with a pong of its payload (and never dispatched as a request).
            await asyncio.wait_for(await ws.ping(b"are you there"), 10)
            await ws.close(code=4001)
            # The close is answered with a close echoing its status: a clean close, not 1006.
            return first, second, ws.close_code

    return asyncio.run(run())


def python_bad_close(url, ca, payload):
    """Sends, under the library's feet, a close frame with `payload`; returns the status that the
    library read in the server's answer (1006 when the answer itself broke the protocol)."""
    import websockets

    async def run():
        context = ssl.create_default_context(cafile=ca) if url.startswith("wss") else None
        async with websockets.connect(url, origin=ORIGIN, ssl=context, compression=None) as ws:
            mask = os.urandom(4)
            masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            ws.transport.write(bytes([0x88, 0x80 | len(payload)]) + mask + masked)
            await asyncio.wait_for(ws.wait_closed(), 10)
            return ws.close_code

    return asyncio.run(run())


# Close payloads whose status may not be echoed, and the status the server answers them with.
BAD_CLOSES = [(b"\x03\xed", 1002), (b"\x03\xee", 1002), (b"\x03\xe7", 1002), (b"\x13\x88", 1002), (b"\x03", 1002),
              (b"\x03\xe8\xff", 1007)]


def python_refused(url, ca):
    import websockets

    async def run():
        context = ssl.create_default_context(cafile=ca) if url.startswith("wss") else None
        try:
            async with websockets.connect(url, origin="http://evil.example", ssl=context, open_timeout=10):
                return False
        except Exception:  # the server closes without answering
            return True

    return asyncio.run(run())


def node_client(args, url, ca):
    work = os.path.join(args.build, "node-e2e")
    os.makedirs(work, exist_ok=True)
    shutil.copy(os.path.join(args.source, "tests", "node", "package.json"), work)
    shutil.copy(os.path.join(args.source, "tests", "node", "client.js"), work)
    if not os.path.isdir(os.path.join(work, "node_modules", "ws")):
        subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--silent"], cwd=work, check=True, timeout=240)
    out = subprocess.run(["node", "client.js", url, ORIGIN, ca, MESSAGE], cwd=work, capture_output=True, timeout=60)
    if out.returncode != 0:
        fail("node client %s: %s" % (url, out.stderr.decode(errors="replace")))
    return out.stdout.decode("utf-8")


def s_client(ca):
    out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:52075", "-CAfile", ca, "-verify_ip", "127.0.0.1",
                          "-verify_return_error", "-brief"], input=b"", capture_output=True, timeout=30)
    return out.returncode, out.stderr.decode(errors="replace") + out.stdout.decode(errors="replace")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--echo", required=True)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.source = os.path.abspath(args.source)
    try:
        import websockets  # noqa: F401
    except ImportError:
        print("python3-websockets is not installed")
        return SKIP
    if not tool("node") or not tool("npm") or not tool("openssl"):
        print("node, npm or openssl missing")
        return SKIP
    ca = os.path.join(args.build, "certs", "quillon-ca.pem")
    server = start_echo_server(args.echo, [ORIGIN])
    try:
        for url in ("ws://127.0.0.1:51631", "wss://127.0.0.1:52075", "ws://127.0.0.1:45876"):
            first, second, close_code = python_client(url, ca)
            check(first == MESSAGE and second == "x" * 70000, "python websockets over " + url)
            check(close_code == 4001, "python websockets: pong and a close answered in kind over " + url)
            check(python_refused(url, ca), "python websockets refused for another origin over " + url)
            for payload, status in BAD_CLOSES:
                check(python_bad_close(url, ca, payload) == status,
                      "python websockets reads close %d for a close of %r over %s" % (status, payload, url))
        for url in ("ws://127.0.0.1:51631", "wss://127.0.0.1:52075"):
            check(node_client(args, url, ca) == MESSAGE + "|pong:ping-data|close:4001", "node ws over " + url)
        code, text = s_client(ca)
        check(code == 0 and "Verification: OK" in text, "openssl s_client verifies the chain")
        answer, proof, frame = hixie_exchange(51631, ORIGIN, MESSAGE)
        check(answer.startswith("HTTP/1.1 101 WebSocket Protocol Handshake\r\n"), "hixie-76 answer")
        check(proof == b"8jKS'y:G*Co,Wxa-", "hixie-76 proof is the draft's own")
        check(frame == b"\x00" + MESSAGE.encode() + b"\xff", "hixie-76 echo")
    finally:
        rc = stop_echo_server(server)
    check(rc == 0, "server stops with clients gone")
    return 0


if __name__ == "__main__":
    with tempfile.TemporaryDirectory():
        sys.exit(main())
