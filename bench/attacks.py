#!/usr/bin/env python3
"""Two ways of locking clients out of the agent, and how many get served.

page     Chromium (headless) opens a page from another port that keeps
         fetching a static file of the agent over eight host names (all
         mapped to 127.0.0.1, six connections each), pausing between rounds,
         so most of its connections sit idle and kept alive. Meanwhile 45 new
         clients arrive one after another and ask for the same file.
trickle  32 connections send one byte of a request head every 3 seconds and
         never finish it. Meanwhile 60 new clients arrive, one every half
         second for 30 seconds.

Each new client connects, sends a GET for /index.html and reads the status
line: it is served (200), denied (the fixed 403) or gets nothing. The script
prints the counts, and for the trickle attack when the first newcomer was
served, counted from the tricklers' first byte.

The agent always binds 127.0.0.1:8886, so the script runs itself in a private
network namespace (unshare -n, needs root) with its own loopback. The agent
serves a copy of ./app of the repository with a small image added: the page
fetches the image, since a browser cuts off a cross-site no-cors fetch of an
HTML file (ORB) and closes its connection.

  bench/attacks.py [--build DIR] [--attack page|trickle|both]
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

AGENT_PORT = 8886
PAGE_PORT = 9000
INSIDE_MARK = "QUARVEL_ATTACK_BENCH_INSIDE"
CHROMIUM = "/usr/lib/chromium/chromium"
HOSTS = [f"{name}.test" for name in "abcdefgh"]
# A 1x1 transparent GIF.
PIXEL_GIF = bytes.fromhex("47494638396101000100800000000000ffffff21f90401000000002c000000000100"
                          "01000002024401003b")

PAGE = """<!doctype html><title>holder</title><script>
const urls = %s.map(h => `http://${h}:%d/pixel.gif`);
async function round() {
  await Promise.all(urls.flatMap(u => Array.from({length: 6}, (_, i) =>
    fetch(`${u}?${i}-${Date.now()}`, {mode: 'no-cors', cache: 'no-store'}).catch(() => {}))));
}
(async () => { for (;;) { await round(); await new Promise(r => setTimeout(r, 5000)); } })();
</script>"""


def repo_root():
    return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def ensure_built(build):
    if os.access(os.path.join(build, "quarvel-agent"), os.X_OK):
        return
    subprocess.run(["cmake", "-S", repo_root(), "-B", build, "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j2", "--target", "quarvel-agent"], check=True,
                   stdout=subprocess.DEVNULL)


def wait_for_port(port, seconds=5.0):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def ask(timeout=3.0):
    """One new client: 'served', 'denied' or 'nothing'."""
    try:
        with socket.create_connection(("127.0.0.1", AGENT_PORT), timeout) as client:
            client.settimeout(timeout)
            client.sendall(b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            head = b""
            while b"\r\n" not in head:
                part = client.recv(4096)
                if not part:
                    break
                head += part
    except OSError:
        return "nothing"
    if head.startswith(b"HTTP/1.1 200"):
        return "served"
    if head.startswith(b"HTTP/1.1 403"):
        return "denied"
    return "nothing"


def report(name, outcomes, extra=""):
    counts = {key: outcomes.count(key) for key in ("served", "denied", "nothing")}
    print(f"{name}: {len(outcomes)} new clients: {counts['served']} served, "
          f"{counts['denied']} got 403, {counts['nothing']} got nothing{extra}", flush=True)


def page_attack(workdir):
    site = os.path.join(workdir, "site")
    os.mkdir(site)
    with open(os.path.join(site, "page.html"), "w") as page:
        page.write(PAGE % (HOSTS, AGENT_PORT))
    server = subprocess.Popen([sys.executable, "-m", "http.server", str(PAGE_PORT), "--bind",
                               "127.0.0.1", "--directory", site],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    browser = None
    try:
        wait_for_port(PAGE_PORT)
        browser = subprocess.Popen(
            [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--user-data-dir=" + os.path.join(workdir, "profile"),
             "--host-resolver-rules=MAP *.test 127.0.0.1",
             f"http://127.0.0.1:{PAGE_PORT}/page.html"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(12)  # the page's first rounds have filled the browser's pools
        outcomes = []
        for _ in range(45):
            outcomes.append(ask())
            time.sleep(0.2)
        report("page holding connections through Chromium", outcomes)
    finally:
        for process in (browser, server):
            if process is not None:
                process.kill()
                process.wait()


def trickle_attack():
    tricklers = []
    for _ in range(32):
        tricklers.append(socket.create_connection(("127.0.0.1", AGENT_PORT), 2))
        time.sleep(0.02)
    head = b"GET /index.html HTTP/1.1\r\nX-Pad: " + b"a" * 1000
    stop = threading.Event()
    started = time.time()

    def trickle():
        sent = 0
        while not stop.is_set() and sent < len(head):
            for sock in tricklers:
                try:
                    sock.send(head[sent:sent + 1])
                except OSError:
                    pass
            sent += 1
            stop.wait(3)

    thread = threading.Thread(target=trickle)
    thread.start()
    outcomes = []
    first_served = None
    try:
        time.sleep(1)
        for _ in range(60):
            outcome = ask()
            if outcome == "served" and first_served is None:
                first_served = time.time() - started
            outcomes.append(outcome)
            time.sleep(0.5)
    finally:
        stop.set()
        thread.join()
        for sock in tricklers:
            sock.close()
    when = (f"; first served {first_served:.1f} s after the tricklers' first byte"
            if first_served is not None else "")
    report("32 tricklers (one head byte every 3 s)", outcomes, when)


def run_inside(build, attack):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    workdir = tempfile.mkdtemp(prefix="attack-bench-")
    log = open(os.path.join(workdir, "agent.log"), "w")
    shutil.copytree(os.path.join(repo_root(), "app"), os.path.join(workdir, "app"))
    with open(os.path.join(workdir, "app", "pixel.gif"), "wb") as image:
        image.write(PIXEL_GIF)
    agent = subprocess.Popen([os.path.join(build, "quarvel-agent")], cwd=workdir,
                             stdout=subprocess.DEVNULL, stderr=log)
    try:
        if not wait_for_port(AGENT_PORT):
            sys.exit("the agent did not start")
        if attack in ("page", "both"):
            page_attack(workdir)
        if attack in ("trickle", "both"):
            trickle_attack()
    finally:
        agent.kill()
        agent.wait()
        log.close()
        if os.environ.get("KEEP_AGENT_LOG"):
            shutil.copy(os.path.join(workdir, "agent.log"), os.environ["KEEP_AGENT_LOG"])
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(repo_root(), "build"))
    parser.add_argument("--attack", choices=("page", "trickle", "both"), default="both")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if os.environ.get(INSIDE_MARK):
        run_inside(build, args.attack)
        return
    ensure_built(build)
    if args.attack != "trickle" and not os.access(CHROMIUM, os.X_OK):
        sys.exit(f"{CHROMIUM} is missing (apt-get install chromium)")
    command = ["unshare", "-n", "--", sys.executable, os.path.abspath(__file__), "--build", build,
               "--attack", args.attack]
    sys.exit(subprocess.run(command, env=dict(os.environ, **{INSIDE_MARK: "1"})).returncode)


if __name__ == "__main__":
    main()
