"""Headless Chromium or Firefox ESR, with no certificate flag and a fresh HOME, loads a page whose
script opens wss://127.0.0.1:52075 to the real service (run from a temporary layout). After
`rootplant i` the TLS connection opens; after `rootplant u` it fails. Firefox gets its profile
through ~/.mozilla/firefox/profiles.ini, where rootplant finds it; Chromium reads ~/.pki/nssdb,
which rootplant makes."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from e2e_common import SKIP, check, fail, launch_service, serve_page, stop_service, tool, wait_for_ports  # noqa: E402

PAGE = b"""<!doctype html><meta charset="utf-8"><title>wss</title><script>
function report(r) { fetch('/result', {method: 'POST', body: JSON.stringify(r)}); }
const ws = new WebSocket('wss://127.0.0.1:52075');
ws.onopen = () => { report({open: true}); ws.close(); };
ws.onerror = () => report({open: false});
</script>"""
FIREFOX_PREFS = """user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
"""




def start_service(quillon, root, origin):
    os.makedirs(os.path.join(root, "Quillon"))
    exe = os.path.join(root, "Quillon", "quillon")
    shutil.copy(quillon, exe)
    with open(os.path.join(root, "Quillon", "quillon.ini"), "w") as f:
        f.write("[Quillon]\nAllowedOrigins=%s\n" % origin)
    service = launch_service(exe, os.path.join(root, "AppData"))
    try:
        wait_for_ports(process=service)
    except BaseException:
        # A service whose ports never opened must not outlive the test and hold them later.
        stop_service(service)
        raise
    return service


def browser_command(browser, home, url, round_number):
    if browser == "chromium":
        return [tool("chromium"), "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + os.path.join(home, "chromium-data-%d" % round_number), url]
    return [tool("firefox-esr"), "--headless", "--no-remote", "-profile", firefox_profile(home), url]


def firefox_profile(home):
    return os.path.join(home, ".mozilla", "firefox", "test.default")


def prepare_firefox(home):
    profile = firefox_profile(home)
    os.makedirs(profile)
    with open(os.path.join(profile, "user.js"), "w") as f:
        f.write(FIREFOX_PREFS)
    with open(os.path.join(home, ".mozilla", "firefox", "profiles.ini"), "w") as f:
        f.write("[General]\nStartWithLastProfile=1\n\n[Profile0]\nName=test\nIsRelative=1\nPath=test.default\n"
                "Default=1\n")


def page_result(browser, home, url, results, round_number):
    """What the page reported: True when the TLS WebSocket opened."""
    results.clear()
    env = {k: v for k, v in os.environ.items() if k not in ("AppData", "XDG_CONFIG_HOME")}
    env.update(HOME=home, MOZ_HEADLESS="1")
    process = subprocess.Popen(browser_command(browser, home, url, round_number), env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 90
        while not results and time.time() < deadline and process.poll() is None:
            time.sleep(0.2)
    finally:
        process.terminate()
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    if not results:
        fail("%s: the page reported nothing" % browser)
    return results[0].get("open") is True


def rootplant(rootplant_exe, command, home, anchors):
    env = {k: v for k, v in os.environ.items() if k not in ("AppData", "XDG_CONFIG_HOME", "SUDO_USER")}
    env.update(HOME=home, ROOTPLANT_ANCHOR_DIR=anchors, ROOTPLANT_UPDATE_COMMAND="")
    return subprocess.run([rootplant_exe, command], env=env, timeout=120).returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--browser", choices=("chromium", "firefox"), required=True)
    parser.add_argument("--rootplant", required=True)
    parser.add_argument("--quillon", required=True)
    args = parser.parse_args()
    if not tool("chromium" if args.browser == "chromium" else "firefox-esr"):
        print(args.browser + " is not installed")
        return SKIP
    results = []
    http_server = serve_page(PAGE, results)
    url = "http://127.0.0.1:%d/" % http_server.server_address[1]
    with tempfile.TemporaryDirectory() as root:
        home = os.path.join(root, "home")
        anchors = os.path.join(root, "anchors")
        os.makedirs(home)
        os.makedirs(anchors)
        if args.browser == "firefox":
            prepare_firefox(home)
        service = start_service(args.quillon, os.path.join(root, "layout"), url.rstrip("/"))
        try:
            # Without a Firefox profiles.ini the tool exits with -1, the authority installed all the same.
            expected = 0 if args.browser == "firefox" else 255
            check(rootplant(args.rootplant, "i", home, anchors) == expected, "rootplant i")
            check(page_result(args.browser, home, url, results, 1), args.browser + " trusts wss://127.0.0.1:52075")
            check(rootplant(args.rootplant, "u", home, anchors) == 0, "rootplant u")
            check(not page_result(args.browser, home, url, results, 2),
                  args.browser + " refuses wss://127.0.0.1:52075 after the removal")
        finally:
            stop_service(service)
            http_server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
