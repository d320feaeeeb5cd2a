#!/usr/bin/env bash
# The engine alone: bench-server (one route answering "Hello, World!")
# against nginx (return 200 with the same 13 bytes) and lighttpd (a 13-byte
# file), each on a loopback port of its own with a temporary configuration,
# driven by wrk in interleaved rounds with keep-alive and with a connection
# per request. Then the latency of 2000 sequential keep-alive requests on one
# connection, and the agent's resident memory with 32 clients connected (the
# agent binds 127.0.0.1:8886, so it runs inside `unshare -n`).
#
# Usage: bench/engine.sh [all|throughput|latency|rss]   (default all)
# Settings (environment): BUILD_DIR (default build), ROUNDS (3), DURATION
# seconds per wrk run (5), CONNECTIONS (32).
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
ROUNDS="${ROUNDS:-3}"
DURATION="${DURATION:-5}"
CONNECTIONS="${CONNECTIONS:-32}"
MODE="${1:-all}"
ENGINE_PORT=18080
NGINX_PORT=18081
LIGHTTPD_PORT=18082
PIDS=()

build() {
    cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$BUILD_DIR" --target bench-server quarvel-agent -j 2 >/dev/null
}

cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$WORK"
}

# ---------------------------------------------------------------- servers

write_configs() {
    mkdir -p "$WORK/www" "$WORK/nginx-tmp"
    printf 'Hello, World!' >"$WORK/www/hello.txt"
    cat >"$WORK/nginx.conf" <<EOF
user root;
worker_processes 1;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 1024; }
http {
    access_log $WORK/nginx-access.log;
    keepalive_requests 100000000;
    default_type text/plain;
    client_body_temp_path $WORK/nginx-tmp;
    proxy_temp_path $WORK/nginx-tmp;
    fastcgi_temp_path $WORK/nginx-tmp;
    uwsgi_temp_path $WORK/nginx-tmp;
    scgi_temp_path $WORK/nginx-tmp;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        location / { return 200 "Hello, World!"; }
    }
}
EOF
    cat >"$WORK/lighttpd.conf" <<EOF
server.document-root = "$WORK/www"
server.bind = "127.0.0.1"
server.port = $LIGHTTPD_PORT
server.errorlog = "$WORK/lighttpd-error.log"
server.modules = ("mod_accesslog")
accesslog.filename = "$WORK/lighttpd-access.log"
server.max-keep-alive-requests = 65535
mimetype.assign = (".txt" => "text/plain")
EOF
}

declare -A PORT_OF=([engine]=$ENGINE_PORT [nginx]=$NGINX_PORT [lighttpd]=$LIGHTTPD_PORT)
declare -A PID_OF

start_servers() {
    "$BUILD_DIR/bench-server" "$ENGINE_PORT" 2>"$WORK/engine.log" &
    PID_OF[engine]=$!
    /usr/sbin/nginx -c "$WORK/nginx.conf" -p "$WORK" &
    PID_OF[nginx]=$!
    /usr/sbin/lighttpd -D -f "$WORK/lighttpd.conf" &
    PID_OF[lighttpd]=$!
    PIDS+=("${PID_OF[@]}")
    wait_for_port "$ENGINE_PORT"
    wait_for_port "$NGINX_PORT"
    wait_for_port "$LIGHTTPD_PORT"
    # Every server must give the same 13-byte body.
    local port body
    for port in "$ENGINE_PORT" "$NGINX_PORT" "$LIGHTTPD_PORT"; do
        body=$(curl -s "http://127.0.0.1:$port/hello.txt")
        if [ "$body" != "Hello, World!" ]; then
            echo "port $port answers '$body'" >&2
            exit 1
        fi
    done
}

# ---------------------------------------------------------------- throughput

# CPU time (clock ticks) used so far by a server and its worker processes.
cpu_ticks() {
    local pid total=0 ticks
    for pid in "$1" $(pgrep -P "$1" || true); do
        ticks=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)
        total=$((total + ticks))
    done
    echo "$total"
}

# One wrk run: requests per second and the server's CPU microseconds per
# request (the fairer figure when other work shares the machine's cores).
measure() {
    local port=$1 pid=$2 header=$3
    local args=(-t1 -c"$CONNECTIONS" -d"${DURATION}s") before after output
    [ -n "$header" ] && args+=(-H "$header")
    before=$(cpu_ticks "$pid")
    output=$(wrk "${args[@]}" "http://127.0.0.1:$port/hello.txt")
    after=$(cpu_ticks "$pid")
    echo "$output" | awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
        / requests in / {requests = $1}
        /^Requests\/sec:/ {rate = $2}
        END {printf "%s %.1f\n", rate, ticks * 1e6 / hz / (requests > 0 ? requests : 1)}'
}

throughput() {
    local mode header name port pid round value cpu
    declare -A rates cpus
    for mode in keep-alive close; do
        header=""
        [ "$mode" = close ] && header="Connection: close"
        for round in $(seq 1 "$ROUNDS"); do
            for name in engine nginx lighttpd; do
                port=${PORT_OF[$name]}
                pid=${PID_OF[$name]}
                read -r value cpu < <(measure "$port" "$pid" "$header")
                rates[$mode,$name]+="$value "
                cpus[$mode,$name]+="$cpu "
                printf '  round %d %-10s %-9s %10.0f req/s %7.1f us CPU/request\n' \
                    "$round" "$mode" "$name" "$value" "$cpu"
            done
        done
    done
    echo
    printf '%-11s %10s %10s %10s %13s %16s   %s\n' mode engine nginx lighttpd engine/nginx \
        engine/lighttpd "CPU us/request engine nginx lighttpd"
    for mode in keep-alive close; do
        local e n l ce cn cl
        e=$(echo "${rates[$mode,engine]}" | tr ' ' '\n' | grep . | median)
        n=$(echo "${rates[$mode,nginx]}" | tr ' ' '\n' | grep . | median)
        l=$(echo "${rates[$mode,lighttpd]}" | tr ' ' '\n' | grep . | median)
        ce=$(echo "${cpus[$mode,engine]}" | tr ' ' '\n' | grep . | median)
        cn=$(echo "${cpus[$mode,nginx]}" | tr ' ' '\n' | grep . | median)
        cl=$(echo "${cpus[$mode,lighttpd]}" | tr ' ' '\n' | grep . | median)
        printf '%-11s %10.0f %10.0f %10.0f %13.2f %16.2f   %.1f %.1f %.1f\n' "$mode" "$e" "$n" "$l" \
            "$(echo "$e / $n" | bc -l)" "$(echo "$e / $l" | bc -l)" "$ce" "$cn" "$cl"
    done
    echo "(medians of $ROUNDS rounds; wrk -t1 -c$CONNECTIONS -d${DURATION}s; load before: $LOAD)"
}

# ---------------------------------------------------------------- latency

latency() {
    local name port
    for name in engine nginx; do
        port=$ENGINE_PORT
        [ "$name" = nginx ] && port=$NGINX_PORT
        python3 - "$name" "$port" <<'EOF'
import socket, statistics, sys, time
name, port = sys.argv[1], int(sys.argv[2])
request = b"GET /hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
def one():
    s.sendall(request)
    data = b""
    while True:
        data += s.recv(4096)
        end = data.find(b"\r\n\r\n")
        if end < 0:
            continue
        length = 0
        for line in data[:end].split(b"\r\n")[1:]:
            key, _, value = line.partition(b":")
            if key.strip().lower() == b"content-length":
                length = int(value)
        if len(data) >= end + 4 + length:
            assert data[end + 4:] == b"Hello, World!", data
            return
for _ in range(50):  # warm-up
    one()
times = []
for _ in range(2000):
    started = time.perf_counter()
    one()
    times.append((time.perf_counter() - started) * 1000.0)
times.sort()
print(f"  {name:7s} 2000 sequential keep-alive requests: median {statistics.median(times):.3f} ms,"
      f" p99 {times[int(len(times) * 0.99) - 1]:.3f} ms, max {times[-1]:.3f} ms,"
      f" over 10 ms: {sum(t > 10 for t in times)}")
EOF
    done
}

# ---------------------------------------------------------------- memory

rss() {
    mkdir -p "$WORK/agent/app"
    printf '<html><body>agent</body></html>\n' >"$WORK/agent/app/index.html"
    unshare -n bash -c '
        ip link set lo up
        cd "$1"
        "$2" >agent.out 2>agent.err &
        agent=$!
        python3 - "$agent" <<"EOF"
import socket, sys, time
pid = sys.argv[1]
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(("VmRSS", "VmHWM")):
            yield " ".join(line.split())
for _ in range(100):
    try:
        socket.create_connection(("127.0.0.1", 8886), 0.2).close()
        break
    except OSError:
        time.sleep(0.05)
time.sleep(0.2)
print("  agent idle:                         ", ", ".join(rss()))
clients = [socket.create_connection(("127.0.0.1", 8886)) for _ in range(32)]
for c in clients:
    c.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
for c in clients:
    data = b""
    while b"</html>" not in data:
        data += c.recv(4096)
time.sleep(0.3)
print("  agent, 32 clients each served once: ", ", ".join(rss()))
big = b"GET / HTTP/1.1\r\nX-Filler: " + b"f" * 100000 + b"\r\n\r\n"
for c in clients:
    c.sendall(big)
for c in clients:
    data = b""
    while b"</html>" not in data:
        data += c.recv(4096)
time.sleep(0.3)
print("  agent, 32 clients after 100 KB heads:", ", ".join(rss()))
for c in clients:
    c.close()
EOF
        kill $agent
        wait $agent 2>/dev/null || true
    ' rss "$WORK/agent" "$BUILD_DIR/quarvel-agent"
}

# ---------------------------------------------------------------- main

install_tools
build
LOAD=$(cut -d' ' -f1-3 /proc/loadavg)
WORK="$(mktemp -d /tmp/engine-bench-XXXXXX)"
trap cleanup EXIT

case $MODE in
    all | throughput | latency)
        write_configs
        start_servers
        ;;
esac
case $MODE in
    all)
        echo "== throughput"; throughput
        echo "== latency"; latency
        echo "== memory"; rss
        ;;
    throughput) throughput ;;
    latency) latency ;;
    rss) rss ;;
    *)
        echo "usage: $0 [all|throughput|latency|rss]" >&2
        exit 2
        ;;
esac
