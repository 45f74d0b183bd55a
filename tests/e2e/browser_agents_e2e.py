"""The demo page in a real browser, run as an unprivileged user (nobody, with a home of its own),
against the real service in a temporary installed layout: the page at http://127.0.0.1:8080/
starts the example agent through the service, which must run it as the browser's user, and the
agent's echo must come back. The page posts its answers to this test's page server. When the
browser goes, its connection ends, and the agent with it.

    browser_agents_e2e.py --quillon Q --build B --browser chromium|firefox-esr

Exits 77 (skipped) where the browser is not installed."""
import argparse
import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from e2e_common import SKIP, check, fail, launch_service, serve_page, stop_service, take_machine_locks, tool, wait_for_ports  # noqa: E402
from stack_e2e import Layout, agent_uids  # noqa: E402

PAGE_PORT = 8080
ECHO_TEXT = "안녕하세요, Quillon"


def serve_demo(source, results):
    """The demo page at http://127.0.0.1:8080/ (an allowed origin), and /result for its reports."""
    page = open(os.path.join(source, "examples", "demo", "index.html"), "rb").read()
    return serve_page(page, results, PAGE_PORT)


def browser_command(name, program, home, url, sandbox):
    profile = os.path.join(home, "profile")
    shutil.rmtree(profile, ignore_errors=True)
    os.makedirs(profile)
    if name == "chromium":
        return [program, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile, url] + ([] if sandbox else ["--no-sandbox"])
    with open(os.path.join(profile, "user.js"), "w") as f:
        for pref in ('"browser.shell.checkDefaultBrowser", false', '"datareporting.policy.dataSubmissionEnabled", false',
                     '"toolkit.telemetry.reportingpolicy.firstRun", false', '"browser.aboutwelcome.enabled", false',
                     '"browser.startup.homepage_override.mstone", "ignore"', '"app.update.enabled", false'):
            f.write("user_pref(%s);\n" % pref)
    return [program, "--headless", "--no-remote", "--profile", profile, url]


def start_browser(name, program, user, home, url, sandbox=True):
    command = browser_command(name, program, home, url, sandbox)
    for folder, _, files in os.walk(home):  # the profile is the browser user's own
        for path in [folder] + [os.path.join(folder, f) for f in files]:
            os.chown(path, user.pw_uid, user.pw_gid)

    def become():
        os.setgid(user.pw_gid)
        os.setgroups([])
        os.setuid(user.pw_uid)
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "LANG": "C.UTF-8", "XDG_RUNTIME_DIR": home,
           "XDG_CONFIG_HOME": os.path.join(home, ".config"), "XDG_CACHE_HOME": os.path.join(home, ".cache")}
    return subprocess.Popen(command, env=env, preexec_fn=become,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=home)


def end(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def wait_until(condition, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.2)
    return condition()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quillon", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--browser", required=True, choices=("chromium", "firefox-esr"))
    args = parser.parse_args()
    program = tool(args.browser)
    if not program:
        print("%s is not installed" % args.browser)
        return SKIP
    if os.getuid() != 0:
        print("running the browser as another user needs root")
        return SKIP
    nobody = pwd.getpwnam("nobody")
    build = os.path.abspath(args.build)
    locks = take_machine_locks()  # noqa: F841 (held to the end)
    results = []
    with tempfile.TemporaryDirectory() as root:
        layout = Layout(root, build, args.quillon)
        layout.updater_exit(0)
        home = os.path.join(root, "home")
        os.makedirs(home)
        os.chown(home, nobody.pw_uid, nobody.pw_gid)
        page_server = serve_demo(args.source, results)
        service = launch_service(layout.exe, layout.app_data)
        browser = None
        try:
            wait_for_ports(process=service)
            browser = start_browser(args.browser, program, nobody, home, "http://127.0.0.1:%d/?report" % PAGE_PORT)
            if not wait_until(lambda: results or browser.poll() is not None, 120):
                fail("the page reported nothing")
            if not results and args.browser == "chromium":
                # Where the machine allows no sandbox for an unprivileged user (no user namespaces).
                print("chromium ended with %s at once; again without its sandbox" % browser.returncode)
                browser = start_browser(args.browser, program, nobody, home, "http://127.0.0.1:%d/?report" % PAGE_PORT,
                                        sandbox=False)
                wait_until(lambda: results or browser.poll() is not None, 120)
            if not results:
                fail("%s ended with %s before the page reported" % (args.browser, browser.returncode))
            check(results and "error" not in results[0], "%s: the page connected to the service" % args.browser)
            answers = [json.loads(a) for a in results[0]["answers"]]
            check(len(answers) == 2 and answers[0].get("result") == 0 and answers[0].get("funcname") == "StartAgent",
                  "%s: StartAgent answers result 0" % args.browser)
            check(answers[1].get("echo") == "ok" and answers[1].get("text") == ECHO_TEXT,
                  "%s: the agent's echo comes back, Korean included" % args.browser)
            check(agent_uids(layout, "INKVAN") == {nobody.pw_uid},
                  "%s: the agent runs as the browser's user (nobody)" % args.browser)
            with open(os.path.join(layout.service_dir, "updater.uid")) as f:
                check(int(f.read()) == nobody.pw_uid, "%s: the updater runs as the browser's user" % args.browser)
            end(browser)
            check(wait_until(lambda: not agent_uids(layout, "INKVAN"), 20),
                  "%s: the agent ends when the browser's connection ends" % args.browser)
        except BaseException:
            print(layout.logs()[-6000:], file=sys.stderr)
            raise
        finally:
            if browser is not None:
                end(browser)
            rc = stop_service(service)
            page_server.shutdown()
            page_server.server_close()
            subprocess.run(["pkill", "-KILL", "-f", os.path.join(root, "INKVAN") + "/"], check=False)
        check(rc == 0, "service stops with exit code 0")
        names = [line for line in layout.logs().splitlines() if "ProcName = " in line]
        print("\n".join(names[:4]))
        check(names, "the log names the process whose session was taken")
    return 0


if __name__ == "__main__":
    sys.exit(main())
