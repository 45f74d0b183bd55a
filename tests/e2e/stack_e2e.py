"""The whole service through real WebSocket connections: the real quillon in a temporary installed
layout, a stand-in updater, and the example agent installed as the products' agent programs.
Checks replies byte for byte, as the page sees them. The clients run as nobody (when the test runs
as root) and as root, while a stand-in browser of nobody runs: each connection's programs must run
as the user of that connection, whatever browsers run. An agent program that never connected ends
with its connection and with the service; one that connected decides itself when to exit (a viewer
stays after its page has gone, and after the service has stopped). Running agent programs are
capped per connection."""
import argparse
import asyncio
import glob
import hashlib
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import traceback

import websockets

sys.path.insert(0, os.path.dirname(__file__))
from e2e_common import ORIGIN, check, launch_service, stop_service, take_machine_locks, wait_for_ports  # noqa: E402

VERSION_PASS_PHRASE = "q7LmR2vXc9TbN4wEsK0hJg=="
PROGRAMS_PER_CONNECTION = 4  # a small cap, above what one connection of the other checks runs
AGENT_PROGRAMS = (("INKVAN", "Inkvane.exe"), ("VELLUMO", "Vellumo.exe"), ("KXLUM", "KX_LumAgent.exe"),
                  ("KXLUM_PRINT", "KX_LumAgent_print.exe"), ("KXLUM_XPQ", "KX_LumAgent_t.exe"))


def styled(members):
    """The styled JSON layout the service answers in, for flat objects: keys in byte order,
    three blanks of indentation, " : " between key and value, a line end after the brace."""
    def value(v):
        if isinstance(v, bool):
            return "true" if v else "false"
        if isinstance(v, int):
            return str(v)
        text = v.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n").replace("\r", "\\r").replace("\t", "\\t")
        return '"' + text + '"'
    keys = sorted(members, key=lambda k: k.encode("utf-8"))
    lines = ['   "%s" : %s' % (k, value(members[k])) for k in keys]
    return "{\n" + ",\n".join(lines) + "\n}\n"


def encipher_version_file(path, plaintext):
    key = hashlib.sha256(VERSION_PASS_PHRASE.encode()).hexdigest()
    text = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", key, "-iv", "0" * 32, "-a", "-A"],
                          input=plaintext.encode(), capture_output=True, check=True).stdout
    with open(path, "wb") as f:
        f.write(text)


class Layout:
    """<root>/Quillon/{quillon,quillon.ini,Patchwell.exe}, the example agent as the products'
    programs, a version file, and an AppData whose dump folder turns logging on when asked."""

    def __init__(self, root, build, quillon, logging=True):
        self.root = root
        os.chmod(root, 0o755)
        self.service_dir = os.path.join(root, "Quillon")
        os.makedirs(self.service_dir)
        self.exe = os.path.join(self.service_dir, "quillon")
        shutil.copy(quillon, self.exe)
        with open(os.path.join(self.service_dir, "quillon.ini"), "w") as f:
            f.write("[Quillon]\nAllowedOrigins=%s\nPipeDir=%s\nMaxAgentProgramsPerConnection=%d\n"
                    % (ORIGIN, os.path.join(root, "pipe"), PROGRAMS_PER_CONNECTION))
        shutil.copy(os.path.join(build, "tests", "stand_in_updater"), os.path.join(self.service_dir, "Patchwell.exe"))
        os.chmod(self.service_dir, 0o777)  # the updater, run as the browser's user, writes beside itself
        agent = os.path.join(build, "examples", "example_agent")
        for folder, name in AGENT_PROGRAMS:
            os.makedirs(os.path.join(root, folder))
            shutil.copy(agent, os.path.join(root, folder, name))
        encipher_version_file(os.path.join(root, "INKVAN", "integrity.dat"), "Inkvane\n3.2.1\nbuild 77\n")
        self.app_data = os.path.join(root, "AppData")
        self.dump = os.path.join(self.app_data, "OrvixSolutions", "Dump")
        os.makedirs(self.dump)
        self.debug_output = os.path.join(root, "debug.out")
        if logging:
            with open(os.path.join(self.dump, "set_log.ini"), "w") as f:
                f.write("[PQuillon]\nUSE_LOG=ON\n")

    def updater_exit(self, code):
        with open(os.path.join(self.service_dir, "updater.exit"), "w") as f:
            f.write(str(code))

    def updater_args(self):
        with open(os.path.join(self.service_dir, "updater.args"), "rb") as f:
            data = f.read()
        args = []
        while data:
            length, rest = data.split(b":", 1)
            args.append(rest[:int(length)].decode("utf-8", "replace"))
            data = rest[int(length) + 1:]
        return args

    def logs(self):
        return "".join(open(p, encoding="latin-1").read() for p in glob.glob(os.path.join(self.dump, "*.log")))


def client_user():
    """Who the clients run as: nobody when the test runs as root, so launches must switch user."""
    import pwd
    return pwd.getpwnam("nobody") if os.getuid() == 0 else pwd.getpwuid(os.getuid())


def as_user(user, fn):
    """Runs fn() in a child process as `user` and returns its exit code (0: every check passed)."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            if user.pw_uid != os.getuid():
                os.setgid(user.pw_gid)
                os.setgroups([])
                os.setuid(user.pw_uid)
            fn()
            code = 0
        except SystemExit as e:
            code = e.code if isinstance(e.code, int) else 1
        except BaseException:
            traceback.print_exc()
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def start_browser(layout, build):
    """A process named like a browser, as nobody when the test runs as root. It decides nothing: a
    connection's own user does."""
    folder = os.path.join(layout.root, "browser")
    os.makedirs(folder)
    os.chmod(folder, 0o755)
    program = os.path.join(folder, "firefox")
    shutil.copy(os.path.join(build, "tests", "stand_in_browser"), program)
    os.chmod(program, 0o755)
    user = None
    if os.getuid() == 0:
        import pwd
        user = pwd.getpwnam("nobody")
    def become():
        if user:
            os.setgid(user.pw_gid)
            os.setgroups([])
            os.setuid(user.pw_uid)
    return subprocess.Popen([program], preexec_fn=become), (user.pw_uid if user else os.getuid())


async def exchange(ws, request, expect_reply=True):
    await ws.send(request)
    if not expect_reply:
        return None
    return await asyncio.wait_for(ws.recv(), 60)


def product_request(product, func, **extra):
    import json
    body = {"systemcode": "e2e", "productcode": product, "funcname": func}
    body.update(extra)
    return json.dumps(body, ensure_ascii=False)


async def error_replies(uri, ssl_context):
    """The dispatcher's own error replies, converted to UTF-8, byte for byte."""
    async with websockets.connect(uri, origin=ORIGIN, ssl=ssl_context) as ws:
        reply = await exchange(ws, "this is not JSON")
        check(reply == styled({"errmsg": "문자열 데이터를 JSON 형식의 데이터로 변환하는데 실패하였습니다.",
                               "errnum": 4097, "funcname": "System", "result": -1}), uri + ": 4097 reply")
        reply = await exchange(ws, '{"systemcode":"s1","funcname":"Sign"}')
        check(reply == styled({"errmsg": "입력 데이터가 비어 있습니다.(productcode)", "errnum": 8204,
                               "funcname": "System", "result": -1, "systemcode": "s1"}), uri + ": 8204 productcode reply")
        reply = await exchange(ws, '{"productcode":"vellumo_default","funcname":"Sign"}')
        check(reply == styled({"errmsg": "제품코드가 올바르지 않습니다.\n제품코드를 올바르게 입력하시거나 최신버전의 클라이언트를\n설치해주시기 바랍니다.",
                               "errnum": 8196, "funcname": "System", "productcode": "vellumo_default", "result": -1}),
              uri + ": 8196 reply for a product code in other letter case")
        reply = await exchange(ws, product_request("ZQHTML_DEFAULT", "Sign", updater="Used"))
        check(reply == styled({"errmsg": "Patchwell 설정 데이터를 잘못 입력하셨습니다.(사용 : used or 미사용 : unused)",
                               "errnum": 8202, "funcname": "System", "productcode": "ZQHTML_DEFAULT", "result": -1,
                               "systemcode": "e2e"}), uri + ": 8202 reply")
        reply = await exchange(ws, product_request("ZQHTML_DEFAULT", "StartAgent", agentversion="1"))
        check(reply == styled({"errmsg": "입력 매개변수가 없습니다. 다시 확인해 주시기 바랍니다.(setupurl)",
                               "errnum": 4103, "funcname": "StartAgent", "productcode": "ZQHTML_DEFAULT", "result": -1,
                               "systemcode": "e2e"}), uri + ": 4103 reply names the function")
        reply = await exchange(ws, '{"productcode":"ZQHTML_DEFAULT","funcname":""}')
        check(reply == styled({"errmsg": "입력 데이터가 비어 있습니다.(funcname)", "errnum": 8204,
                               "funcname": "System", "productcode": "ZQHTML_DEFAULT", "result": -1}),
              uri + ": 8204 funcname reply")
        reply = await exchange(ws, product_request("ZQHTML_DEFAULT", "StartAgent", setupurl="https://x"))
        check(reply == styled({"errmsg": "입력 매개변수가 없습니다. 다시 확인해 주시기 바랍니다.(agentversion)",
                               "errnum": 4103, "funcname": "StartAgent", "productcode": "ZQHTML_DEFAULT", "result": -1,
                               "systemcode": "e2e"}), uri + ": 4103 agentversion reply")
        reply = await exchange(ws, product_request("ZQHTML_DEFAULT", "SetPatchwell"))
        check(reply == styled({"funcname": "SetPatchwell", "productcode": "ZQHTML_DEFAULT", "result": "3.2.1",
                               "systemcode": "e2e"}), uri + ": SetPatchwell answers the version file's second line")
        reply = await exchange(ws, product_request("VELLUMO_DEFAULT", "SetPatchwell"))
        check(reply == styled({"errmsg": "제품의 설치 버전 정보가 없습니다. 제품을 설치해주시기 바랍니다.", "errnum": 8205,
                               "funcname": "SetPatchwell", "productcode": "VELLUMO_DEFAULT", "result": "none",
                               "systemcode": "e2e"}), uri + ": SetPatchwell without a version file")


async def agent_session(uri, ssl_context, layout, browser_uid):
    """StartAgent, relayed requests, noreturn, updater arguments and exit codes."""
    setup_url = 'https://127.0.0.1:8080/a b"c\\d\\"; rm -rf / $(id) `id` | & > <'
    async with websockets.connect(uri, origin=ORIGIN, ssl=ssl_context) as ws:
        layout.updater_exit(0x11)  # the updater's way of saying 0x1100 in 8 bits
        reply = await exchange(ws, product_request("ZQHTML_DEFAULT", "StartAgent", setupurl=setup_url, agentversion="9.9"))
        check(reply == styled({"errmsg": "제품의 무결성검증에 실패하였습니다.", "errnum": 0x1100, "funcname": "System",
                               "productcode": "ZQHTML_DEFAULT", "result": -1, "systemcode": "e2e"}),
              uri + ": updater exit code 0x1100 gives its reply")
        check(layout.updater_args() == [setup_url, "9.9", os.path.join(layout.root, "INKVAN"), "used"],
              uri + ": the updater receives exactly its four arguments")
        with open(os.path.join(layout.service_dir, "updater.uid")) as f:
            check(int(f.read()) == browser_uid, uri + ": the updater runs as the browser's user")

        layout.updater_exit(0x13)
        reply = await exchange(ws, product_request("ZQHTML_DEFAULT", "Print"))
        check(reply == styled({"errmsg": "설치 파일 다운로드에 실패하였습니다.", "errnum": 0x1300, "funcname": "System",
                               "productcode": "ZQHTML_DEFAULT", "result": -1, "systemcode": "e2e"}),
              uri + ": updater exit code 0x1300 gives its reply")

        updater = os.path.join(layout.service_dir, "Patchwell.exe")
        os.rename(updater, updater + ".away")
        reply = await exchange(ws, product_request("ZQHTML_DEFAULT", "Print"))
        os.rename(updater + ".away", updater)
        check(reply == styled({"errmsg": "Patchwell 구동에 실패하였습니다.", "errnum": 4098, "funcname": "System",
                               "productcode": "ZQHTML_DEFAULT", "result": -1, "systemcode": "e2e"}),
              uri + ": an updater that cannot be started gives the 4098 reply")

        layout.updater_exit(7)
        reply = await exchange(ws, product_request("ZQHTML_DEFAULT", "Print"))
        check(reply == styled({"errnum": 7, "funcname": "System", "productcode": "ZQHTML_DEFAULT", "result": -1,
                               "systemcode": "e2e"}), uri + ": an unnamed updater exit code has no message")
        check(layout.updater_args()[:2] == ["", ""] and layout.updater_args()[3] == "unused",
              uri + ": a request other than StartAgent passes empty fields and 'unused'")

        layout.updater_exit(0)
        request = product_request("ZQHTML_DEFAULT", "StartAgent", setupurl="https://x", agentversion="1.0")
        reply = await exchange(ws, request)
        check(reply == styled({"agentversion": "1.0", "funcname": "StartAgent", "productcode": "ZQHTML_DEFAULT",
                               "result": 0, "setupurl": "https://x", "systemcode": "e2e"}), uri + ": StartAgent answer")
        reply = await exchange(ws, product_request("ZQHTML_DEFAULT", "Echo", text="안녕하세요 \"quoted\""))
        check(reply == styled({"agent": "example", "echo": "ok", "funcname": "Echo", "productcode": "ZQHTML_DEFAULT",
                               "systemcode": "e2e", "text": "안녕하세요 \"quoted\""}),
              uri + ": a request is relayed to the agent and its answer comes back, Korean included")
        await exchange(ws, product_request("ZQHTML_DEFAULT", "noreturn"), expect_reply=False)
        reply = await exchange(ws, product_request("ZQHTML_DEFAULT", "After"))
        check('"funcname" : "After"' in reply, uri + ": noreturn sends nothing; the next request is answered")

        # Two viewers on one connection: reader codes end in _0 and _1.
        codes = []
        for _ in range(2):
            reply = await exchange(ws, product_request("KXLUM_DEFAULT", "StartAgent", FuncName="StartAgent",
                                                       setupurl="u", agentversion="v"))
            codes.append(reply)
        check(all('"Result" : "1"' in r for r in codes) and "_0\"" in codes[0] and "_1\"" in codes[1],
              uri + ": two viewers get reader codes _0 and _1")


def agent_uids(layout, folder):
    """The users of the running processes whose program lies in <root>/<folder>/."""
    prefix = os.path.join(layout.root, folder) + "/"
    uids = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink("/proc/%s/exe" % pid).startswith(prefix):
                uids.add(os.stat("/proc/%s" % pid).st_uid)
        except OSError:
            pass
    return uids


async def every_product(uri, ssl_context, layout, browser_uid):
    """StartAgent for each pipe and viewer product starts its program as the browser's user, and
    requests are relayed to it; the PDF maker closes its pipe after one exchange."""
    layout.updater_exit(0)
    async with websockets.connect(uri, origin=ORIGIN, ssl=ssl_context) as ws:
        request = product_request("VELLUMO_DEFAULT", "StartAgent", FuncName="StartAgent", setupurl="u", agentversion="v")
        reply = await exchange(ws, request)
        check('"result" : 0' in reply and '"FuncName" : "StartAgent"' in reply, uri + ": VELLUMO_DEFAULT StartAgent")
        check(agent_uids(layout, "VELLUMO") == {browser_uid}, uri + ": Vellumo.exe runs as the browser's user")
        reply = await exchange(ws, product_request("VELLUMO_DEFAULT", "Make", FuncName="Make"))
        check('"echo" : "ok"' in reply and '"FuncName" : "Make"' in reply, uri + ": Vellumo answers one request")
        reply = await exchange(ws, product_request("VELLUMO_DEFAULT", "Make", FuncName="Make"))
        check('"errnum" : 8197' in reply, uri + ": after one exchange Vellumo's pipe is closed: 8197")

        for product, folder in (("KXLUM_PRINT", "KXLUM_PRINT"), ("KXLUM_MOSARO", "KXLUM_XPQ")):
            reply = await exchange(ws, product_request(product, "StartAgent", FuncName="StartAgent",
                                                       setupurl="u", agentversion="v"))
            check('"Result" : "1"' in reply, uri + ": %s StartAgent" % product)
            code = reply.split('"ReaderCode" : "')[1].split('"')[0]
            check(agent_uids(layout, folder) == {browser_uid}, uri + ": the %s viewer runs as the browser's user" % product)
            reply = await exchange(ws, product_request(product, "Show", FuncName="Show", ReaderCode=code))
            check('"echo" : "ok"' in reply and code in reply, uri + ": %s relays by its reader code" % product)
        reply = await exchange(ws, product_request("KXLUM_PRINT", "Show", FuncName="Show", ReaderCode="reader_print0_0"))
        check('"errnum" : 8197' in reply, uri + ": an unknown reader code gets the 8197 reply")


async def dead_agent(uri, ssl_context, layout):
    """An agent that dies makes the next request answer 8197, and the connection goes on."""
    async with websockets.connect(uri, origin=ORIGIN, ssl=ssl_context) as ws:
        layout.updater_exit(0)
        reply = await exchange(ws, product_request("ZQHTML_DEFAULT", "StartAgent", setupurl="u", agentversion="v"))
        check('"result" : 0' in reply, uri + ": agent started")
        subprocess.run(["pkill", "-KILL", "-f", os.path.join(layout.root, "INKVAN", "Inkvane.exe")], check=False)
        await asyncio.sleep(0.5)
        reply = await exchange(ws, product_request("ZQHTML_DEFAULT", "Echo"))
        check(reply == styled({"errmsg": "에이전트와의 통신이 원활하지 않습니다.\n다시 시도해 주시기 바랍니다.", "errnum": 8197,
                               "funcname": "System", "productcode": "ZQHTML_DEFAULT", "result": -1, "systemcode": "e2e"}),
              uri + ": a dead agent gives the 8197 reply")
        reply = await exchange(ws, product_request("ZQHTML_DEFAULT", "SetPatchwell"))
        check('"result" : "3.2.1"' in reply, uri + ": the connection goes on")


def wait_until(condition, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


async def own_user_agents(layout, uid):
    """A client of another user than the browser's gets agents of its own uid."""
    layout.updater_exit(0)
    async with websockets.connect("ws://127.0.0.1:51631", origin=ORIGIN) as ws:
        reply = await exchange(ws, product_request("ZQHTML_DEFAULT", "StartAgent", setupurl="u", agentversion="v"))
        check('"result" : 0' in reply, "uid %d: agent started" % uid)
        check(wait_until(lambda: agent_uids(layout, "INKVAN") == {uid}, 10),
              "uid %d: the agent runs as the connection's user, not the browser's; the agents of the "
              "connections before have ended with them" % uid)
        reply = await exchange(ws, product_request("ZQHTML_DEFAULT", "Echo"))
        check('"echo" : "ok"' in reply, "uid %d: the agent answers" % uid)


def install_staying_viewer(layout, build):
    """A print viewer that stays open after the service closes its pipe, as a document window does."""
    program = os.path.join(layout.root, "KXLUM_PRINT", "KX_LumAgent_print.exe")
    shutil.copy(os.path.join(build, "tests", "signing_probe"), program)
    with open(program + ".mode", "w") as f:
        f.write("stay")


async def viewer_outlives_its_page(layout):
    """A viewer that connected is left to itself when its page closes."""
    layout.updater_exit(0)
    async with websockets.connect("ws://127.0.0.1:51631", origin=ORIGIN) as ws:
        reply = await exchange(ws, product_request("KXLUM_PRINT", "StartAgent", FuncName="StartAgent",
                                                   setupurl="u", agentversion="v"))
        check('"Result" : "1"' in reply, "the staying viewer has started")
        code = reply.split('"ReaderCode" : "')[1].split('"')[0]
        reply = await exchange(ws, product_request("KXLUM_PRINT", "Show", FuncName="Show", ReaderCode=code))
        check('"echo" : "ok"' in reply, "the staying viewer answers")
    time.sleep(3)  # past the grace a program asked to end would have had
    check(agent_uids(layout, "KXLUM_PRINT"), "a viewer that connected stays after its page has closed")


async def programs_capped_per_connection(layout):
    """Many StartAgent on one connection start no more viewers than the cap; the others fail."""
    layout.updater_exit(0)
    async with websockets.connect("ws://127.0.0.1:51631", origin=ORIGIN) as ws:
        results = []
        for _ in range(2 * PROGRAMS_PER_CONNECTION):
            reply = await exchange(ws, product_request("KXLUM_DEFAULT", "StartAgent", FuncName="StartAgent",
                                                       setupurl="u", agentversion="v"))
            results.append('"Result" : "1"' in reply)
            if not results[-1]:
                check('"errnum" : 8197' in reply, "a StartAgent over the cap gets the agent failure reply")
        check(results == [True] * PROGRAMS_PER_CONNECTION + [False] * PROGRAMS_PER_CONNECTION,
              "the first %d viewers start, the rest are refused: %s" % (PROGRAMS_PER_CONNECTION, results))
        running = [pid for pid in filter(str.isdigit, os.listdir("/proc"))
                   if _exe(pid) == os.path.join(layout.root, "KXLUM", "KX_LumAgent.exe")]
        check(len(running) == PROGRAMS_PER_CONNECTION, "%d viewers run, not more: %d" % (PROGRAMS_PER_CONNECTION, len(running)))


def _exe(pid):
    try:
        return os.readlink("/proc/%s/exe" % pid)
    except OSError:
        return ""


def install_silent_viewer(layout, build):
    """A mosaro viewer that never connects to its pipe (it waits for a file that never comes)."""
    shutil.copy(os.path.join(build, "tests", "process_child"), os.path.join(layout.root, "KXLUM_XPQ", "KX_LumAgent_t.exe"))


async def start_silent_viewer(ws, layout):
    await ws.send(product_request("KXLUM_MOSARO", "StartAgent", FuncName="StartAgent", setupurl="u", agentversion="v"))
    check(wait_until(lambda: agent_uids(layout, "KXLUM_XPQ"), 20), "the viewer that never connects has started")


async def silent_agent_ends_with_its_page(layout):
    """An agent that never connects does not outlive its page."""
    layout.updater_exit(0)
    async with websockets.connect("ws://127.0.0.1:51631", origin=ORIGIN) as ws:
        await start_silent_viewer(ws, layout)
    check(wait_until(lambda: not agent_uids(layout, "KXLUM_XPQ"), 20),
          "an agent that never connects ends when its page closes the connection")


async def silent_agent_ends_with_the_service(layout, service):
    """Nor does it outlive the service."""
    layout.updater_exit(0)
    ws = await websockets.connect("ws://127.0.0.1:51631", origin=ORIGIN)
    await start_silent_viewer(ws, layout)
    rc = stop_service(service)
    check(not agent_uids(layout, "KXLUM_XPQ"), "an agent that never connects ends with the service")
    try:
        await ws.close()
    except Exception:
        pass
    return rc


async def no_account_no_launch(layout):
    """A connection whose user has no account on this machine starts nothing, and the service goes
    on."""
    async with websockets.connect("ws://127.0.0.1:51631", origin=ORIGIN) as ws:
        reply = await exchange(ws, product_request("ZQHTML_DEFAULT", "StartAgent", setupurl="u", agentversion="v"))
        check('"errnum" : 4098' in reply, "a user without an account: the updater cannot be started (4098)")
        check(not agent_uids(layout, "INKVAN"), "a user without an account: nothing runs")


# A PIN that pages send with their requests; it must reach the agent and come back in the reply,
# and land in no log file and no debugger output.
PIN = "PIN-4417-x9QvTz-pin"


async def pin_requests(uri, ssl_context, layout):
    """Requests that carry the PIN: relayed to agents of both pipe kinds, and refused ones."""
    layout.updater_exit(0)
    async with websockets.connect(uri, origin=ORIGIN, ssl=ssl_context) as ws:
        reply = await exchange(ws, "not JSON, with the PIN " + PIN)
        check('"errnum" : 4097' in reply, uri + ": a text that is not JSON is refused")
        reply = await exchange(ws, product_request("NO_SUCH_PRODUCT", "Sign", pin=PIN))
        check('"errnum" : 8196' in reply, uri + ": an unknown product is refused")
        for product, func in (("ZQHTML_DEFAULT", "Sign"), ("VELLUMO_DEFAULT", "Make")):
            reply = await exchange(ws, product_request(product, "StartAgent", FuncName="StartAgent",
                                                       setupurl="u", agentversion="v", pin=PIN))
            check('"result" : 0' in reply, uri + ": %s agent started" % product)
            reply = await exchange(ws, product_request(product, func, FuncName=func, pin=PIN))
            check('"echo" : "ok"' in reply and PIN in reply, uri + ": %s relays the PIN and answers" % product)


def check_pin_not_logged(layout):
    logs = layout.logs()
    with open(layout.debug_output, encoding="latin-1") as f:
        debug = f.read()
    check("SubHandler end" in logs and "SubHandler end" in debug, "the service logged its requests")
    check(PIN not in logs, "no log file holds the PIN")
    check(PIN not in debug, "the debugger output does not hold the PIN")


async def run_all(layout, ca, browser_uid):
    tls = ssl.create_default_context(cafile=ca)
    for uri, context in (("ws://127.0.0.1:51631", None), ("wss://127.0.0.1:52075", tls)):
        await pin_requests(uri, context, layout)
        await error_replies(uri, context)
        await agent_session(uri, context, layout, browser_uid)
        await every_product(uri, context, layout, browser_uid)
        await dead_agent(uri, context, layout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quillon", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    locks = take_machine_locks()  # noqa: F841 (held to the end)
    user = client_user()
    with tempfile.TemporaryDirectory() as root:
        layout = Layout(root, build, args.quillon)
        browser, _ = start_browser(layout, build)
        service = launch_service(layout.exe, layout.app_data, QUILLON_DEBUG_OUTPUT=layout.debug_output)
        rc = None
        try:
            wait_for_ports(process=service)
            ca = os.path.join(build, "certs", "quillon-ca.pem")
            check(as_user(user, lambda: asyncio.run(run_all(layout, ca, user.pw_uid))) == 0,
                  "every exchange of a client run as %s" % user.pw_name)
            if os.getuid() == 0:
                asyncio.run(own_user_agents(layout, 0))
                unknown = type(user)(("", "", 4242, 4242, "", "/", "/bin/sh"))  # a uid without an account
                layout.updater_exit(0)
                check(as_user(unknown, lambda: asyncio.run(no_account_no_launch(layout))) == 0,
                      "a client without an account is refused a launch")
                check("ExcuteAsUser() UserToken Fail" in layout.logs(), "the refused launch is logged")
                asyncio.run(own_user_agents(layout, 0))
            asyncio.run(programs_capped_per_connection(layout))
            install_staying_viewer(layout, build)
            asyncio.run(viewer_outlives_its_page(layout))
            install_silent_viewer(layout, build)
            asyncio.run(silent_agent_ends_with_its_page(layout))
            rc = asyncio.run(silent_agent_ends_with_the_service(layout, service))
            check(agent_uids(layout, "KXLUM_PRINT"), "a viewer that connected stays after the service has stopped")
        except BaseException:
            print(layout.logs()[-6000:], file=sys.stderr)
            raise
        finally:
            if rc is None:
                rc = stop_service(service)
            browser.kill()
            browser.wait()
            for folder, _ in AGENT_PROGRAMS:
                subprocess.run(["pkill", "-KILL", "-f", os.path.join(root, folder) + "/"], check=False)
        check(rc == 0, "service stops with exit code 0")
        check_pin_not_logged(layout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
