"""quillon.exe through Wine's service manager, end to end: `i` registers QVLSHSVC (again: 1073),
`s` starts it, clients on this side are answered on 51631, 52075 and 45876, `sc stop` stops it,
`u` removes it (again: 1060). Runs in a network namespace and Wine prefix of its own; skipped (77)
without the Windows build or Wine."""
import argparse
import base64
import hashlib
import os
import re
import sys

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
import wine_service  # noqa: E402
from e2e_common import check, fail  # noqa: E402
from exchanges import transcript  # noqa: E402
from quillon_e2e import KEY, POLICY  # noqa: E402

ACCEPT = base64.b64encode(hashlib.sha1((KEY + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
UPGRADED = b"HTTP/1.1 101 Switching Protocols\r\n"
HIXIE_PROOF = b"8jKS'y:G*Co,Wxa-"


def upgraded_with(errnum):
    return lambda got: got.startswith(UPGRADED) and ACCEPT in got and (b'"errnum" : %d' % errnum) in got


# What each exchange must get back: (name, test of the bytes, what it means).
EXPECTED = [
    ("policy 45876", lambda got: got == POLICY, "the socket policy on 45876"),
    ("policy 51631", lambda got: got == POLICY, "the socket policy on 51631"),
    ("ws not json", upgraded_with(4097), "handshake on 51631 and the dispatcher's 4097 reply"),
    ("ws refused origin", lambda got: got == b"", "a refused origin is closed without a reply"),
    ("ws unknown product", upgraded_with(8196), "an unknown product gets 8196"),
    ("ws no funcname", upgraded_with(8204), "a request without funcname gets 8204"),
    ("hixie-76 handshake", lambda got: got.startswith(b"HTTP/1.1 101 WebSocket Protocol Handshake\r\n")
     and got.endswith(HIXIE_PROOF), "the hixie-76 answer with the draft's proof"),
    ("hixie-76 refused origin", lambda got: got == b"", "a refused hixie-76 origin is closed"),
    ("wss not json", upgraded_with(4097), "handshake over TLS on 52075 and the 4097 reply"),
    ("wss refused origin", lambda got: got == b"", "a refused origin over TLS is closed"),
]

# The service's own log lines, in its dump folder: those of the connections served, and those of
# the accept threads and the serving cycle when the service stops (written before its process ends).
SERVED_LINES = ["Accept Success!!!", "Flash Socket Policy Success", "SSL_accept Success", "Origin Not Allowed : "]
STOPPED_LINES = ["STOP AcceptThread", "AcceptThread Success!", "AcceptThread_SSL Success!", "AcceptThread_FSP Success!",
                 "AcceptThread Signal = "]
LINE_START = re.compile(r"\[\d\d:\d\d:\d\d \d{3}\] ")


def check_log(prefix, lines, what):
    """Each of `lines` begins the message of a whole log line ("[hh:mm:ss mmm] message\\r\\n")."""
    messages = [line[15:] for line in prefix.service_log().split("\r\n") if LINE_START.match(line)]
    for line in lines:
        check(any(m.startswith(line) for m in messages),
              "%s: the log in %s has a line %r" % (what, prefix.dump_folder(), line))
    print("ok: %s: the service's lines are in its log in %s" % (what, prefix.dump_folder()))


def check_command(prefix, letter, code, what):
    status, stderr = prefix.quillon(letter)
    check(status == code % 256, "%s: exit status %d (got %d; %s)" % (what, code % 256, status, stderr.strip()))
    if code != 0:
        check("exit code %d " % code in stderr, "%s: names exit code %d (%s)" % (what, code, stderr.strip()))


def check_exchanges(ca):
    results = transcript(ca)
    for name, test, meaning in EXPECTED:
        if not test(results[name]):
            fail("%s: %s; got %r" % (name, meaning, results[name]))
        print("ok: %s: %s" % (name, meaning))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-win", required=True, help="the build folder of tools/build-windows.sh")
    args = parser.parse_args()
    build_win = os.path.abspath(args.build_win)
    wine_service.require(build_win)
    wine_service.in_own_netns()
    with wine_service.WinePrefix(build_win) as prefix:
        check_command(prefix, "i", 0, "quillon.exe i installs")
        check_command(prefix, "i", 1073, "quillon.exe i again")
        check_command(prefix, "s", 0, "quillon.exe s starts the service")
        check(not wine_service.ports_closed(), "the service listens once s has returned")
        check_exchanges(os.path.join(build_win, "certs", "quillon-ca.pem"))
        check_log(prefix, SERVED_LINES, "connections served")
        status, stderr = prefix.wine("sc", "stop", wine_service.SERVICE)
        check(status == 0, "sc stop %s (status %d: %s)" % (wine_service.SERVICE, status, stderr.strip()))
        if not wine_service.wait_until(wine_service.ports_closed, 30):
            fail("the ports are still open 30 s after sc stop")
        wine_service.wait_until(lambda: "AcceptThread Signal = " in prefix.service_log(), 30)
        check_log(prefix, STOPPED_LINES, "service stopped")
        check_command(prefix, "u", 0, "quillon.exe u removes the service")
        check_command(prefix, "u", 1060, "quillon.exe u again")
    print("service under Wine: passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
