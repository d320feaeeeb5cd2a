#!/usr/bin/env python3
"""Serial round trips through the agent against the same round trips without it.

A device simulator on a pseudo-terminal echoes what it receives at once. For
answers of 1, 16 and 256 bytes the script measures, alternating request by
request:

  agent  POST /serial/write?eos=...  on a kept-alive connection: the agent
         writes the body to the device and captures the echo up to its last
         byte (the pattern) and the silence behind it;
  raw    the same bytes written to a second simulator's terminal directly
         and read back until the whole echo is in.

It prints p50 and p99 of both and their ratio, the p50 of a request that
takes the same HTTP path without device I/O (what the engine, TCP and the
client cost), then the agent's CPU use while one end-of-string capture waits
2 seconds on a silent device.

The agent always binds 127.0.0.1:8886, so the script runs itself in a private
network namespace (unshare -n, needs root) with its own loopback.

  bench/serial.py [--build DIR] [--rounds N]
"""

import argparse
import fcntl
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time
import tty

ANSWER_SIZES = (1, 16, 256)
AGENT_PORT = 8886
PATTERN = b"#"
INSIDE_MARK = "QUARVEL_SERIAL_BENCH_INSIDE"
CAPTURE_WAIT_MS = 2000
# Targets the figures are held against.
TARGET_P50_16_US = 200.0
TARGET_RATIO_256 = 2.5
TARGET_CPU_PERCENT = 2.0


def repo_root():
    return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def ensure_built(build):
    needed = [os.path.join(build, name) for name in ("quarvel-agent", "device-simulator")]
    if all(os.access(path, os.X_OK) for path in needed):
        return
    subprocess.run(["cmake", "-S", repo_root(), "-B", build, "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j2", "--target", "quarvel-agent",
                    "device-simulator"], check=True, stdout=subprocess.DEVNULL)


def run_inside_namespace(mark, script, arguments):
    """Runs script again with arguments in a private network namespace (the
    agent always binds 127.0.0.1:8886), marked by the environment variable
    mark, and exits with its status."""
    environment = dict(os.environ, **{mark: "1"})
    command = ["unshare", "-n", "--", sys.executable, os.path.abspath(script)] + arguments
    sys.exit(subprocess.call(command, env=environment))


def bring_loopback_up():
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    request = struct.pack("16sH14x", b"lo", 0)
    flags = struct.unpack("16sH14x", fcntl.ioctl(probe, siocgifflags, request))[1]
    fcntl.ioctl(probe, siocsifflags, struct.pack("16sH14x", b"lo", flags | iff_up))
    probe.close()


def start_simulator(build):
    process = subprocess.Popen([os.path.join(build, "device-simulator")], stdout=subprocess.PIPE)
    path = process.stdout.readline().decode().strip()
    return process, path


def connect():
    client = socket.create_connection(("127.0.0.1", AGENT_PORT))
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return client


def receive(client, received):
    block = client.recv(65536)
    if not block:
        raise SystemExit("the agent closed the connection")
    return received + block


class Agent:
    """The agent process and one kept-alive connection to it."""

    def __init__(self, build, workdir):
        self.log = open(os.path.join(workdir, "agent.stderr"), "wb")
        self.process = subprocess.Popen([os.path.join(build, "quarvel-agent")], cwd=workdir,
                                        stdout=subprocess.DEVNULL, stderr=self.log)
        self.client = None
        deadline = time.monotonic() + 5
        while self.client is None:
            try:
                self.client = connect()
            except OSError:
                if time.monotonic() > deadline:
                    raise SystemExit("the agent did not start listening")
                time.sleep(0.05)

    def http(self, method, target, body=b""):
        if self.client is None:
            self.client = connect()
        head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (method, target, AGENT_PORT)
        if method == "POST":
            head += "Content-Length: %d\r\n" % len(body)
        self.client.sendall(head.encode() + b"\r\n" + body)
        received = b""
        while b"\r\n\r\n" not in received:
            received = receive(self.client, received)
        head_text, _, rest = received.partition(b"\r\n\r\n")
        length = 0
        for line in head_text.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(rest) < length:
            rest = receive(self.client, rest)
        status = int(head_text.split(b" ")[1])
        if status >= 500:  # the agent closes the connection after such answers
            self.client.close()
            self.client = None
        return status, rest[:length]

    def exchange(self, request):
        """Sends prepared request bytes on the kept-alive connection and
        returns (status, body) with as little client work as possible, so the
        figures are the agent's and not this script's."""
        client = self.client
        client.sendall(request)
        received = client.recv(65536)
        head_end = received.find(b"\r\n\r\n")
        while head_end < 0:
            received = receive(client, received)
            head_end = received.find(b"\r\n\r\n")
        field = received.lower().find(b"content-length:", 0, head_end)
        length = int(received[field + 15:received.find(b"\r\n", field)])
        while len(received) < head_end + 4 + length:
            received = receive(client, received)
        return int(received[9:12]), received[head_end + 4:head_end + 4 + length]

    def stop(self):
        if self.client is not None:
            self.client.close()
        self.process.terminate()
        self.process.wait()


def open_raw(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    return fd


def raw_round_trip(fd, body):
    os.write(fd, body)
    got = 0
    while got < len(body):
        select.select([fd], [], [])
        got += len(os.read(fd, 65536))


def percentile(samples, fraction):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(len(ordered) * fraction))]


def prepared(method, target, body=b""):
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (method, target, AGENT_PORT)
    if method == "POST":
        head += "Content-Length: %d\r\n" % len(body)
    return head.encode() + b"\r\n" + body


def measure(agent, raw_fd, size, rounds):
    """Agent and raw round trips, alternating request by request, then the
    HTTP-only requests in a pass of their own so they do not disturb the pair."""
    body = b"x" * (size - 1) + PATTERN
    write = prepared("POST", "/serial/write?eos=%%%02X&timeout=1000" % PATTERN[0], body)
    setline = prepared("GET", "/serial/setline")
    warm_up = rounds // 10
    samples = {"agent": [], "raw": [], "http": []}
    clock = time.perf_counter_ns
    for index in range(rounds + warm_up):
        start = clock()
        answer = agent.exchange(write)
        middle = clock()
        raw_round_trip(raw_fd, body)
        end = clock()
        if answer != (200, body):
            raise SystemExit("unexpected answer %d %r" % (answer[0], answer[1][:40]))
        if index >= warm_up:
            samples["agent"].append((middle - start) / 1000.0)
            samples["raw"].append((end - middle) / 1000.0)
    for index in range(rounds + warm_up):
        start = clock()
        agent.exchange(setline)
        if index >= warm_up:
            samples["http"].append((clock() - start) / 1000.0)
    return samples


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def capture_cpu_percent(agent):
    master, slave = os.openpty()  # a device that never says anything
    path = os.ttyname(slave)
    agent.http("GET", "/serial/open?port=" + path)
    ticks_before = cpu_ticks(agent.process.pid)
    start = time.monotonic()
    status, reply = agent.http("GET", "/serial/read?eos=never&timeout=%d" % CAPTURE_WAIT_MS)
    wall = time.monotonic() - start
    ticks = cpu_ticks(agent.process.pid) - ticks_before
    agent.http("GET", "/serial/close")
    os.close(master)
    os.close(slave)
    if status != 504 or reply != b"Error reading":
        raise SystemExit("unexpected capture answer %d %r" % (status, reply))
    return 100.0 * ticks / os.sysconf("SC_CLK_TCK") / wall, wall


def run(build, rounds):
    bring_loopback_up()
    workdir = tempfile.mkdtemp(prefix="quarvel-serial-bench-")
    device, device_path = start_simulator(build)
    mirror, mirror_path = start_simulator(build)
    agent = Agent(build, workdir)
    try:
        status, reply = agent.http("GET", "/serial/open?port=%s&baudrate=115200" % device_path)
        if status != 200:
            raise SystemExit("cannot open %s: %r" % (device_path, reply))
        raw_fd = open_raw(mirror_path)
        print("serial round trip, %d requests per size (after %d to warm up)" % (rounds, rounds // 10))
        print("%6s  %10s %10s  %10s %10s  %9s  %10s" % ("answer", "agent p50", "agent p99",
                                                       "raw p50", "raw p99", "p50 ratio",
                                                       "http p50"))
        results = {}
        for size in ANSWER_SIZES:
            samples = measure(agent, raw_fd, size, rounds)
            row = (percentile(samples["agent"], 0.5), percentile(samples["agent"], 0.99),
                   percentile(samples["raw"], 0.5), percentile(samples["raw"], 0.99))
            results[size] = row
            print("%5dB  %8.1fus %8.1fus  %8.1fus %8.1fus  %8.2fx  %8.1fus" % (
                (size,) + row + (row[0] / row[2], percentile(samples["http"], 0.5))))
        print("(http: GET /serial/setline without lines, the same engine, TCP and client path"
              " with no device I/O)")
        agent.http("GET", "/serial/close")
        cpu, wall = capture_cpu_percent(agent)
        print("agent CPU during a %.1f s capture wait on a silent device: %.2f%% of one core"
              % (wall, cpu))
        checks = [
            ("p50 through the agent, 16-byte answer <= %.0f us" % TARGET_P50_16_US,
             results[16][0] <= TARGET_P50_16_US),
            ("p50 ratio agent/raw, 256-byte answer <= %.1fx" % TARGET_RATIO_256,
             results[256][0] / results[256][2] <= TARGET_RATIO_256),
            ("agent CPU while a capture waits < %.0f%%" % TARGET_CPU_PERCENT,
             cpu < TARGET_CPU_PERCENT),
        ]
        for text, met in checks:
            print("%-4s %s" % ("met" if met else "MISSED", text))
        os.close(raw_fd)
    finally:
        agent.stop()
        for process in (device, mirror):
            process.terminate()
            process.wait()
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(repo_root(), "build"),
                        help="build folder with a Release quarvel-agent and device-simulator")
    parser.add_argument("--rounds", type=int, default=3000, help="requests per answer size")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    if os.environ.get(INSIDE_MARK) != "1":
        ensure_built(build)
        run_inside_namespace(INSIDE_MARK, __file__, ["--build", build, "--rounds",
                                                     str(options.rounds)])
    run(build, options.rounds)


if __name__ == "__main__":
    main()
