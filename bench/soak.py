#!/usr/bin/env python3
"""Soak run of the agent: its memory and descriptors before, during and after
many requests.

The Release agent serves a private web root and a device simulator on a
pseudo-terminal. The script sends

  keep-alive   100 000 requests, pipelined in batches on kept-alive
               connections; each connection ends with a 404 (which closes it),
  per request   20 000 requests, each on its own connection (Connection: close),

both mixing the port listing (GET /serial), a static file, the default page,
404s and serial round trips (POST /serial/write?eos=... of an AT command, a
plain write and a read?eos= of its echo). Every answer is checked. It samples
the agent's VmRSS and open descriptors (/proc/PID/status, /proc/PID/fd)
before, after every tenth of each phase and after the run, prints the table
and whether the figures came back flat.

The agent always binds 127.0.0.1:8886, so the script runs itself in a
private network namespace (unshare -n, needs root) with its own loopback.

  bench/soak.py [--build DIR] [--keep-alive N] [--per-request N] [--deadline S]
"""

import argparse
import fcntl
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

AGENT_PORT = 8886
INSIDE_MARK = "QUARVEL_SOAK_INSIDE"
# Requests sent on one kept-alive connection before its closing 404.
REQUESTS_PER_CONNECTION = 100
# Most requests in flight at once on a kept-alive connection.
PIPELINE_DEPTH = 20
# Every socket operation gives up after this many seconds.
SOCKET_TIMEOUT = 10.0
# Growth of VmRSS from the first sample taken under load to the last one
# that still counts as flat, and the descriptors that may differ.
FLAT_RSS_KIB = 256
STATIC_FILE = b"soak static file line\n" * 200
INDEX_PAGE = b"<!doctype html><title>soak</title><p>soak</p>\n"
AT_COMMAND = b"AT\r"
AT_ANSWER = b"AT\r\r\nOK\r\n"
# Ends its line, so the device takes the next AT as a command.
ECHO_TEXT = b"hello soak\r"


def repo_root():
    return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def ensure_built(build):
    subprocess.run(["cmake", "-S", repo_root(), "-B", build, "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j2", "--target", "quarvel-agent",
                    "device-simulator"], check=True, stdout=subprocess.DEVNULL)


def bring_loopback_up():
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    request = struct.pack("16sH14x", b"lo", 0)
    flags = struct.unpack("16sH14x", fcntl.ioctl(probe, siocgifflags, request))[1]
    fcntl.ioctl(probe, siocsifflags, struct.pack("16sH14x", b"lo", flags | iff_up))
    probe.close()


def request(method, target, body=b"", close=False):
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (method, target, AGENT_PORT)
    if body:
        head += "Content-Length: %d\r\n" % len(body)
    if close:
        head += "Connection: close\r\n"
    return head.encode() + b"\r\n" + body


class Kind:
    """One sort of request of the mix and the answer it must get."""

    def __init__(self, name, method, target, body, status, reply):
        self.name, self.method, self.target, self.body = name, method, target, body
        self.status, self.reply = status, reply

    def bytes(self, close=False):
        return request(self.method, self.target, self.body, close)

    def accepts(self, status, body):
        if status != self.status:
            return False
        return self.reply is None or (self.reply(body) if callable(self.reply) else
                                      body == self.reply)


def make_kinds(device):
    return {
        "listing": Kind("listing", "GET", "/serial", b"", 200,
                        lambda body: body.startswith(b'{"ports":[') and device.encode() in body),
        "static": Kind("static", "GET", "/soak.txt", b"", 200, STATIC_FILE),
        "index": Kind("index", "GET", "/", b"", 200, INDEX_PAGE),
        "404": Kind("404", "GET", "/missing/page.html", b"", 404, None),
        "at": Kind("at", "POST", "/serial/write?eos=OK%0D%0A&timeout=2000", AT_COMMAND, 200,
                   AT_ANSWER),
        "write": Kind("write", "POST", "/serial/write", ECHO_TEXT, 200,
                      str(len(ECHO_TEXT)).encode()),
        "read": Kind("read", "GET", "/serial/read?eos=%0D&timeout=2000", b"", 200, ECHO_TEXT),
    }


# Ten requests of the mix in order: a plain write is always followed by the
# read of its echo.
CYCLE = ("static", "listing", "static", "at", "index", "static", "write", "read", "static",
         "listing")


class Responses:
    """Reads whole responses off one socket (Content-Length framing)."""

    def __init__(self, sock):
        self.sock, self.pending = sock, b""

    def fill(self):
        chunk = self.sock.recv(262144)
        if not chunk:
            raise ConnectionError("the agent closed the connection early")
        self.pending += chunk

    def next(self):
        while b"\r\n\r\n" not in self.pending:
            self.fill()
        head, _, rest = self.pending.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        status = int(lines[0].split()[1])
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(rest) < length:
            self.fill()
            rest = self.pending.partition(b"\r\n\r\n")[2]
        self.pending = rest[length:]
        return status, rest[:length]


class Tally:
    def __init__(self):
        self.counts, self.failures = {}, []

    def check(self, kind, status, body):
        self.counts[kind.name] = self.counts.get(kind.name, 0) + 1
        if not kind.accepts(status, body) and len(self.failures) < 20:
            self.failures.append("%s: %d %r" % (kind.name, status, body[:80]))

    def total(self):
        return sum(self.counts.values())


def connect():
    sock = socket.create_connection(("127.0.0.1", AGENT_PORT), SOCKET_TIMEOUT)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def keep_alive_connection(kinds, tally, count):
    """count requests of the mix, pipelined, then the 404 that ends the connection."""
    order = [kinds[CYCLE[i % len(CYCLE)]] for i in range(count - 1)] + [kinds["404"]]
    sock = connect()
    responses = Responses(sock)
    try:
        for start in range(0, len(order), PIPELINE_DEPTH):
            batch = order[start:start + PIPELINE_DEPTH]
            sock.sendall(b"".join(kind.bytes() for kind in batch))
            for kind in batch:
                status, body = responses.next()
                tally.check(kind, status, body)
        if sock.recv(1) != b"":
            tally.failures.append("connection still open after the 404")
    finally:
        sock.close()


def one_request(kind, tally):
    sock = connect()
    try:
        sock.sendall(kind.bytes(close=True))
        status, body = Responses(sock).next()
        tally.check(kind, status, body)
    finally:
        sock.close()


def sample(pid):
    rss = 0
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return rss, len(os.listdir("/proc/%d/fd" % pid))


class Agent:
    def __init__(self, build, workdir):
        self.log = open(os.path.join(workdir, "agent.stderr"), "wb")
        self.process = subprocess.Popen([os.path.join(build, "quarvel-agent")], cwd=workdir,
                                        stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 5
        while True:
            try:
                connect().close()
                return
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise SystemExit("the agent did not start listening")
                time.sleep(0.05)

    def stop(self):
        self.process.terminate()
        self.process.wait(5)
        self.log.close()


def run_phase(name, units, unit, samples, pid, deadline):
    """units calls of unit(i), with a sample after every tenth."""
    tenth = max(1, units // 10)
    started = time.monotonic()
    for i in range(units):
        unit(i)
        if (i + 1) % tenth == 0 or i + 1 == units:
            rss, fds = sample(pid)
            samples.append(("%s %3d%%" % (name, 100 * (i + 1) // units), rss, fds))
        if time.monotonic() > deadline:
            raise SystemExit("deadline passed during %s" % name)
    return time.monotonic() - started


def prepare_workdir():
    workdir = tempfile.mkdtemp(prefix="quarvel-soak-")
    os.mkdir(os.path.join(workdir, "app"))
    with open(os.path.join(workdir, "app", "soak.txt"), "wb") as out:
        out.write(STATIC_FILE)
    with open(os.path.join(workdir, "app", "index.html"), "wb") as out:
        out.write(INDEX_PAGE)
    return workdir


def report(samples, tally, timings, log_path):
    print("%-18s %10s %8s" % ("when", "VmRSS KiB", "fds"))
    for when, rss, fds in samples:
        print("%-18s %10d %8d" % (when, rss, fds))
    print("requests: %d (%s)" % (tally.total(), ", ".join(
        "%s %d" % item for item in sorted(tally.counts.items()))))
    for name, seconds, count in timings:
        print("%s: %d requests in %.1f s (%.0f/s)" % (name, count, seconds, count / seconds))
    print("agent log: %d bytes" % os.path.getsize(log_path))
    under_load = [rss for when, rss, fds in samples if "%" in when]
    growth = samples[-1][1] - under_load[0]
    fds_flat = samples[-1][2] == samples[0][2]
    rss_flat = growth <= FLAT_RSS_KIB
    print("VmRSS from the first sample under load to the end: %+d KiB (flat: <= %d KiB): %s"
          % (growth, FLAT_RSS_KIB, "flat" if rss_flat else "GROWING"))
    print("descriptors before %d, after %d: %s" % (samples[0][2], samples[-1][2],
                                                    "flat" if fds_flat else "LEAKING"))
    for failure in tally.failures:
        print("unexpected answer: " + failure)
    return rss_flat and fds_flat and not tally.failures


def run(build, keep_alive, per_request, deadline_seconds):
    bring_loopback_up()
    deadline = time.monotonic() + deadline_seconds
    workdir = prepare_workdir()
    simulator = subprocess.Popen([os.path.join(build, "device-simulator")],
                                 stdout=subprocess.PIPE)
    device = simulator.stdout.readline().decode().strip()
    agent = Agent(build, workdir)
    pid = agent.process.pid
    # The agent's start was probed with a connection; let it see that close.
    time.sleep(0.5)
    try:
        samples = [("before",) + sample(pid)]
        kinds = make_kinds(device)
        tally = Tally()
        opener = Kind("open", "GET", "/serial/open?port=%s&baudrate=115200" % device, b"", 200,
                      ("OK - %s opened" % device).encode())
        one_request(opener, tally)
        connections = keep_alive // REQUESTS_PER_CONNECTION
        timings = [("keep-alive", run_phase(
            "keep-alive", connections,
            lambda i: keep_alive_connection(kinds, tally, REQUESTS_PER_CONNECTION),
            samples, pid, deadline), connections * REQUESTS_PER_CONNECTION)]
        mix = [kinds[name] for name in CYCLE] + [kinds["404"]]
        timings.append(("per request", run_phase(
            "per request", per_request, lambda i: one_request(mix[i % len(mix)], tally),
            samples, pid, deadline), per_request))
        one_request(Kind("close", "GET", "/serial/close", b"", 200, b"Port closed"), tally)
        time.sleep(1)
        samples.append(("after",) + sample(pid))
    except (OSError, SystemExit):
        with open(os.path.join(workdir, "agent.stderr"), "rb") as log:
            sys.stderr.write("last lines of the agent's log:\n" +
                             b"".join(log.readlines()[-12:]).decode(errors="replace"))
        raise
    finally:
        agent.stop()
        simulator.kill()
        simulator.wait()
    ok = report(samples, tally, timings, os.path.join(workdir, "agent.stderr"))
    shutil.rmtree(workdir)
    return 0 if ok else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(repo_root(), "build"),
                        help="build folder for the Release quarvel-agent and device-simulator")
    parser.add_argument("--keep-alive", type=int, default=100000,
                        help="requests on kept-alive connections")
    parser.add_argument("--per-request", type=int, default=20000,
                        help="requests on a connection each")
    parser.add_argument("--deadline", type=int, default=900, help="seconds the run may take")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    if os.environ.get(INSIDE_MARK) != "1":
        ensure_built(build)
        environment = dict(os.environ, **{INSIDE_MARK: "1"})
        command = ["unshare", "-n", "--", sys.executable, os.path.abspath(__file__),
                   "--build", build, "--keep-alive", str(options.keep_alive),
                   "--per-request", str(options.per_request), "--deadline",
                   str(options.deadline)]
        sys.exit(subprocess.call(command, env=environment))
    sys.exit(run(build, options.keep_alive, options.per_request, options.deadline))


if __name__ == "__main__":
    main()
