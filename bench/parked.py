#!/usr/bin/env python3
"""What waiting requests cost the rest of the agent.

  static  GET /index.html, one at a time, while end-of-string captures wait
          on silent devices (each capture re-sent as soon as it is answered),
          against the same requests with nothing waiting: p50, p99, max;
  cpu     the agent's CPU ticks (utime + stime from /proc/PID/stat) over a
          quiet period while parked captures and idle /serial/events streams
          wait on silent devices: must be 0.

Run it against two builds (e.g. the current main and this tree) to compare.
Like bench/serial.py it runs itself in a private network namespace.

  bench/parked.py [--build DIR] [--seconds S] [--captures N] [--streams N]
"""

import argparse
import importlib.util
import os
import shutil
import socket
import tempfile
import threading
import time

INSIDE_MARK = "QUARVEL_PARKED_BENCH_INSIDE"
CAPTURE_MS = 1500


def load_serial_bench():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "serial.py")
    spec = importlib.util.spec_from_file_location("serial_bench", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


bench = load_serial_bench()


def silent_devices(count):
    devices = []
    for _ in range(count):
        master, slave = os.openpty()
        devices.append((master, slave, os.ttyname(slave)))
    return devices


class CaptureLoop(threading.Thread):
    """Keeps one capture waiting on a device: sends it again when answered."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.request = bench.prepared("GET", "/serial/read?eos=never&timeout=%d&port=%s"
                                      % (CAPTURE_MS, path))
        self.running = True
        self.answers = 0

    def run(self):
        while self.running:
            client = bench.connect()
            client.sendall(self.request)
            received = b""
            while b"Error reading" not in received:
                block = client.recv(65536)
                if not block:
                    break
                received += block
            client.close()
            self.answers += 1


def static_latencies(seconds):
    request = bench.prepared("GET", "/index.html")
    samples = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        client = bench.connect()
        start = time.perf_counter_ns()
        client.sendall(request)
        received = b""
        while b"</p>" not in received:
            block = client.recv(65536)
            if not block:
                raise SystemExit("the agent closed a static request")
            received += block
        samples.append((time.perf_counter_ns() - start) / 1e6)
        client.close()
        time.sleep(0.02)
    return samples


def summary(samples):
    return "p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms  (%d requests)" % (
        bench.percentile(samples, 0.5), bench.percentile(samples, 0.99), max(samples),
        len(samples))


def open_stream(path):
    client = bench.connect()
    client.sendall(bench.prepared("GET", "/serial/events?port=" + path))
    head = b""
    client.settimeout(2)
    try:
        while b"\r\n\r\n" not in head:
            block = client.recv(4096)
            if not block:
                return None
            head += block
    except socket.timeout:  # an agent that serves nobody while a capture waits
        client.close()
        return None
    return client if head.startswith(b"HTTP/1.1 200") else None


def run(build, seconds, captures, streams):
    bench.bring_loopback_up()
    workdir = tempfile.mkdtemp(prefix="quarvel-parked-bench-")
    os.makedirs(os.path.join(workdir, "app"))
    with open(os.path.join(workdir, "app", "index.html"), "w") as page:
        page.write("<p>page</p>")
    devices = silent_devices(captures + 1)
    agent = bench.Agent(build, workdir)
    try:
        for _, _, path in devices:
            status, reply = agent.http("GET", "/serial/open?port=" + path)
            if status != 200:
                raise SystemExit("cannot open %s: %r" % (path, reply))
        print("static request latency (GET /index.html, new connection each, %.0f s)" % seconds)
        print("  nothing waiting:          " + summary(static_latencies(seconds)))
        loops = [CaptureLoop(path) for _, _, path in devices[:captures]]
        for loop in loops:
            loop.start()
        time.sleep(0.2)
        print("  %d captures waiting:       " % captures + summary(static_latencies(seconds)))
        for loop in loops:
            loop.running = False
        for loop in loops:
            loop.join()
        print("  (captures of %d ms on silent devices, answered %d times meanwhile)"
              % (CAPTURE_MS, sum(loop.answers for loop in loops)))

        quiet = max(10.0, seconds)
        waiting = []
        for _, _, path in devices[:captures]:
            client = bench.connect()
            client.sendall(bench.prepared("GET", "/serial/read?eos=never&timeout=%d&port=%s"
                                          % (int(quiet * 1000) + 5000, path)))
            waiting.append(client)
        opened = 0
        for index in range(streams):
            client = open_stream(devices[index % len(devices)][2])
            if client is not None:
                waiting.append(client)
                opened += 1
        time.sleep(0.5)
        before = bench.cpu_ticks(agent.process.pid)
        time.sleep(quiet)
        ticks = bench.cpu_ticks(agent.process.pid) - before
        print("agent CPU over %.0f s with %d parked captures and %d idle streams: %d ticks"
              " (%d per second)" % (quiet, captures, opened, ticks, os.sysconf("SC_CLK_TCK")))
        for client in waiting:
            client.close()
    finally:
        agent.stop()
        for master, slave, _ in devices:
            os.close(master)
            os.close(slave)
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(bench.repo_root(), "build"),
                        help="build folder with a Release quarvel-agent")
    parser.add_argument("--seconds", type=float, default=5.0, help="length of each timed pass")
    parser.add_argument("--captures", type=int, default=4, help="silent devices with captures")
    parser.add_argument("--streams", type=int, default=4, help="idle event streams")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    if os.environ.get(INSIDE_MARK) != "1":
        bench.ensure_built(build)
        bench.run_inside_namespace(INSIDE_MARK, __file__, [
            "--build", build, "--seconds", str(options.seconds),
            "--captures", str(options.captures), "--streams", str(options.streams)])
    run(build, options.seconds, options.captures, options.streams)


if __name__ == "__main__":
    main()
