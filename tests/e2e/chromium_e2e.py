"""Headless Chromium, trusting the build's authority through an NSS database, loads a page from a
local HTTP server at an allowed origin; the page opens wss://127.0.0.1:52075 and
ws://127.0.0.1:51631 to the WebSocket server (echo handler) and reports what it saw back to the
HTTP server, where this test reads it."""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from e2e_common import SKIP, check, fail, serve_page, start_echo_server, stop_echo_server, tool  # noqa: E402

MESSAGE = "page \ud55c\uae00"
PAGE = """<!doctype html><meta charset="utf-8"><title>ws</title><script>
function report(r) { fetch('/result', {method: 'POST', body: JSON.stringify(r)}); }
for (const url of ['wss://127.0.0.1:52075', 'ws://127.0.0.1:51631']) {
  const ws = new WebSocket(url);
  ws.onopen = () => ws.send(%s);
  ws.onmessage = (e) => { report({url: url, data: e.data}); ws.close(); };
  ws.onerror = () => report({url: url, error: true});
}
</script>""" % json.dumps(MESSAGE)




def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--echo", required=True)
    args = parser.parse_args()
    chromium, certutil = tool("chromium"), tool("certutil")
    if not chromium or not certutil:
        print("chromium or certutil (libnss3-tools) missing")
        return SKIP
    ca = os.path.join(os.path.abspath(args.build), "certs", "quillon-ca.pem")
    results = []
    http_server = serve_page(PAGE.encode("utf-8"), results)
    origin = "http://127.0.0.1:%d" % http_server.server_address[1]
    with tempfile.TemporaryDirectory() as home:
        nssdb = os.path.join(home, ".pki", "nssdb")
        os.makedirs(nssdb)
        subprocess.run([certutil, "-N", "-d", "sql:" + nssdb, "--empty-password"], check=True)
        subprocess.run([certutil, "-A", "-d", "sql:" + nssdb, "-n", "Quillon test authority", "-t", "C,,", "-i", ca],
                       check=True)
        echo = start_echo_server(args.echo, [origin])
        browser = None
        try:
            env = dict(os.environ, HOME=home)
            browser = subprocess.Popen(
                [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + os.path.join(home, "profile"), origin + "/"],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.time() + 90
            while len(results) < 2 and time.time() < deadline and browser.poll() is None:
                time.sleep(0.2)
        finally:
            if browser is not None:
                browser.terminate()
                try:
                    browser.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    browser.kill()
                    browser.wait()
            stop_echo_server(echo)
            http_server.shutdown()
    seen = {r.get("url"): r for r in results}
    if len(seen) < 2:
        fail("the page reported %r" % results)
    for url in ("wss://127.0.0.1:52075", "ws://127.0.0.1:51631"):
        check(seen[url].get("data") == MESSAGE, "chromium got the reply over " + url)
    return 0


if __name__ == "__main__":
    sys.exit(main())
