#!/usr/bin/env python3
"""Device bytes pushed through /serial/events against the pseudo-terminal alone.

  latency    a device (a pseudo-terminal's master) writes 1, 16 or 256 bytes;
             the time until a /serial/events reader has them all decoded,
             alternating round by round with the raw floor: the same bytes
             written to a second pseudo-terminal's master and read from its
             slave directly. p50 and p99 of both, and the p50 difference;
  full speed a device writes 4 KiB blocks as fast as the terminal takes them
             for 10 s while one stream reads: bytes written, bytes the
             stream delivered, and the agent's CPU (utime + stime).

Like bench/serial.py it runs itself in a private network namespace.

  bench/events.py [--build DIR] [--rounds N] [--seconds S]
"""

import argparse
import base64
import importlib.util
import os
import select
import shutil
import tempfile
import threading
import time
import tty

INSIDE_MARK = "QUARVEL_EVENTS_BENCH_INSIDE"
SIZES = (1, 16, 256)
TARGET_P50_OVER_FLOOR_US = 100.0


def load_serial_bench():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "serial.py")
    spec = importlib.util.spec_from_file_location("serial_bench", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


bench = load_serial_bench()


class EventReader:
    """A /serial/events response read as a page would: chunks, events, base64."""

    def __init__(self, path):
        self.client = bench.connect()
        self.client.sendall(bench.prepared("GET", "/serial/events?port=" + path))
        self.raw = b""
        self.body = b""
        self.bytes = 0
        self.data = bytearray()
        self.keep = False  # keep the decoded bytes, not only count them
        while b"\r\n\r\n" not in self.raw:
            self.raw += self.client.recv(65536)
        head, _, self.raw = self.raw.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200"):
            raise SystemExit("no stream: %r" % head[:60])

    def parse(self):
        while True:
            line = self.raw.find(b"\r\n")
            if line < 0:
                return
            size = int(self.raw[:line], 16)
            if len(self.raw) < line + 2 + size + 2:
                return
            self.body += self.raw[line + 2:line + 2 + size]
            self.raw = self.raw[line + 4 + size:]
            if size == 0:
                raise SystemExit("the stream ended")
            events = self.body.split(b"\n\n")
            self.body = events.pop()
            for event in events:
                if event.startswith(b"data: "):
                    decoded = base64.b64decode(event[6:])
                    self.bytes += len(decoded)
                    if self.keep:
                        self.data += decoded

    def read_until(self, total):
        while self.bytes < total:
            block = self.client.recv(262144)
            if not block:
                raise SystemExit("the agent closed the stream")
            self.raw += block
            self.parse()


def raw_pair():
    master, slave = os.openpty()
    tty.setraw(slave)
    return master, slave


def measure_latency(reader, device_master, floor_master, floor_slave, size, rounds):
    body = bytes(range(size)) if size <= 256 else b"x" * size
    samples = {"stream": [], "raw": []}
    clock = time.perf_counter_ns
    warm_up = rounds // 10
    for index in range(rounds + warm_up):
        target = reader.bytes + size
        start = clock()
        os.write(device_master, body)
        reader.read_until(target)
        middle = clock()
        os.write(floor_master, body)
        got = 0
        while got < size:
            select.select([floor_slave], [], [])
            got += len(os.read(floor_slave, 65536))
        end = clock()
        if index >= warm_up:
            samples["stream"].append((middle - start) / 1000.0)
            samples["raw"].append((end - middle) / 1000.0)
    return samples


def full_speed(agent, reader, device_master, seconds):
    written = [0]
    stop = threading.Event()
    block = bytes(range(256)) * 16

    def write():
        while not stop.is_set():
            try:
                written[0] += os.write(device_master, block)
            except OSError:  # the port closed under the writer
                return

    writer = threading.Thread(target=write, daemon=True)
    reader.data = bytearray()
    start_bytes = reader.bytes
    ticks_before = bench.cpu_ticks(agent.process.pid)
    writer.start()
    end = time.monotonic() + seconds
    cut = False
    while time.monotonic() < end and not cut:
        block_in = reader.client.recv(262144)
        cut = not block_in  # the agent cut the stream off: this reader was too slow
        reader.raw += block_in
        reader.parse()
    stop.set()
    writer.join()
    reader.client.settimeout(5)
    try:
        if not cut:
            reader.read_until(start_bytes + written[0])
    except (OSError, SystemExit):
        cut = True
    ticks = bench.cpu_ticks(agent.process.pid) - ticks_before
    return written[0], reader.bytes - start_bytes, ticks, cut


def run(build, rounds, seconds):
    bench.bring_loopback_up()
    workdir = tempfile.mkdtemp(prefix="quarvel-events-bench-")
    device_master, device_slave = os.openpty()
    path = os.ttyname(device_slave)
    floor_master, floor_slave = raw_pair()
    agent = bench.Agent(build, workdir)
    try:
        status, reply = agent.http("GET", "/serial/open?port=%s&baudrate=921600" % path)
        if status != 200:
            raise SystemExit("cannot open %s: %r" % (path, reply))
        reader = EventReader(path)
        print("device write to stream reader, %d rounds per size (after %d to warm up)"
              % (rounds, rounds // 10))
        print("%6s  %11s %11s  %9s %9s  %13s" % ("bytes", "stream p50", "stream p99",
                                                "raw p50", "raw p99", "p50 over raw"))
        worst = 0.0
        for size in SIZES:
            samples = measure_latency(reader, device_master, floor_master, floor_slave, size,
                                      rounds)
            row = (bench.percentile(samples["stream"], 0.5), bench.percentile(samples["stream"], 0.99),
                   bench.percentile(samples["raw"], 0.5), bench.percentile(samples["raw"], 0.99))
            worst = max(worst, row[0] - row[2])
            print("%5dB  %9.1fus %9.1fus  %7.1fus %7.1fus  %11.1fus" % ((size,) + row +
                                                                       (row[0] - row[2],)))
        # The kept bytes of the device are not read by anyone here: drain them
        # so the full-speed pass starts from nothing.
        agent.http("GET", "/serial/read")
        written, delivered, ticks, cut = full_speed(agent, reader, device_master, seconds)
        hz = os.sysconf("SC_CLK_TCK")
        verdict = "all" if delivered == written else "MISSING"
        if cut:
            verdict += "; the agent cut the stream off, this reader fell too far behind"
        print("full speed for %.0f s: %d bytes written, %d delivered (%s), agent CPU %.2f s"
              " (%.0f%% of one core)" % (seconds, written, delivered, verdict,
                                         ticks / hz, 100.0 * ticks / hz / seconds))
        with open(os.path.join(workdir, "agent.stderr"), "rb") as log:
            dropped = log.read().count(b"Kept bytes full")
        print("(kept-bytes overflow episodes logged: %d; nobody read them with /read)" % dropped)
        print("%-4s p50 within %.0f us of the raw floor (worst size: %.1f us)"
              % ("met" if worst <= TARGET_P50_OVER_FLOOR_US else "MISSED",
                 TARGET_P50_OVER_FLOOR_US, worst))
    finally:
        agent.stop()
        for fd in (device_master, device_slave, floor_master, floor_slave):
            os.close(fd)
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(bench.repo_root(), "build"),
                        help="build folder with a Release quarvel-agent")
    parser.add_argument("--rounds", type=int, default=2000, help="rounds per size")
    parser.add_argument("--seconds", type=float, default=10.0, help="length of the full-speed pass")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    if os.environ.get(INSIDE_MARK) != "1":
        bench.ensure_built(build)
        bench.run_inside_namespace(INSIDE_MARK, __file__, [
            "--build", build, "--rounds", str(options.rounds), "--seconds", str(options.seconds)])
    run(build, options.rounds, options.seconds)


if __name__ == "__main__":
    main()
