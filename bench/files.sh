#!/usr/bin/env bash
# Static files: the agent against nginx and lighttpd serving the same files
# (1 KiB, 64 KiB, 10 MiB) from a temporary folder, measured with wrk in
# interleaved rounds, with keep-alive and with a connection per request.
# For 10 MiB it also compares server CPU time per request and checks that
# every server sends the file byte for byte.
#
# The agent always listens on 127.0.0.1:8886, so everything runs inside a
# private network namespace (unshare -n): nothing on the machine's own
# loopback is touched. Installs wrk, nginx and lighttpd when missing.
#
# Settings (environment): BUILD_DIR (default build), ROUNDS (3), DURATION
# seconds per wrk run (5), CONNECTIONS (8), FILES (default "1k.bin 64k.bin
# 10m.bin"), AGENT (a prebuilt agent binary to measure instead of building
# one, e.g. an experimental variant).
set -euo pipefail

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
ROUNDS="${ROUNDS:-3}"
DURATION="${DURATION:-5}"
CONNECTIONS="${CONNECTIONS:-8}"
FILES="${FILES:-1k.bin 64k.bin 10m.bin}"
PREBUILT_AGENT="${AGENT:-}"
AGENT="${AGENT:-$BUILD_DIR/quarvel-agent}"
NGINX_PORT=8081
LIGHTTPD_PORT=8082
AGENT_PORT=8886

build_agent() {
    cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$BUILD_DIR" --target quarvel-agent -j 2 >/dev/null
}

# ---------------------------------------------------------------- servers

write_configs() {
    cat >"$WORK/nginx.conf" <<EOF
user root;
worker_processes 1;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 1024; }
http {
    access_log $WORK/nginx-access.log;
    sendfile on;
    keepalive_requests 100000000;
    default_type application/octet-stream;
    client_body_temp_path $WORK/nginx-tmp;
    proxy_temp_path $WORK/nginx-tmp;
    fastcgi_temp_path $WORK/nginx-tmp;
    uwsgi_temp_path $WORK/nginx-tmp;
    scgi_temp_path $WORK/nginx-tmp;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $WORK/app;
    }
}
EOF
    cat >"$WORK/lighttpd.conf" <<EOF
server.document-root = "$WORK/app"
server.bind = "127.0.0.1"
server.port = $LIGHTTPD_PORT
server.errorlog = "$WORK/lighttpd-error.log"
server.modules = ("mod_accesslog")
accesslog.filename = "$WORK/lighttpd-access.log"
server.max-keep-alive-requests = 65535
mimetype.assign = (".bin" => "application/octet-stream")
EOF
}

start_servers() {
    mkdir -p "$WORK/nginx-tmp"
    (cd "$WORK" && exec "$AGENT" >/dev/null 2>"$WORK/agent.log") &
    AGENT_PID=$!
    /usr/sbin/nginx -c "$WORK/nginx.conf" &
    NGINX_MASTER=$!
    /usr/sbin/lighttpd -D -f "$WORK/lighttpd.conf" &
    LIGHTTPD_PID=$!
    wait_for_port $AGENT_PORT
    wait_for_port $NGINX_PORT
    wait_for_port $LIGHTTPD_PORT
    NGINX_WORKER=$(pgrep -P "$NGINX_MASTER" | head -1)
}

stop_servers() {
    for pid in ${AGENT_PID:-} ${NGINX_MASTER:-} ${LIGHTTPD_PID:-}; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
}

port_of() {
    case $1 in
        agent) echo $AGENT_PORT ;;
        nginx) echo $NGINX_PORT ;;
        lighttpd) echo $LIGHTTPD_PORT ;;
    esac
}

# The process that does the serving (nginx's worker, not its master).
pid_of() {
    case $1 in
        agent) echo "$AGENT_PID" ;;
        nginx) echo "$NGINX_WORKER" ;;
        lighttpd) echo "$LIGHTTPD_PID" ;;
    esac
}

# User + system CPU ticks of a process.
cpu_ticks() {
    awk '{ print $14 + $15 }' "/proc/$1/stat"
}

# ---------------------------------------------------------------- measuring

# run_wrk SERVER FILE MODE -> prints "requests_per_second requests cpu_ticks"
run_wrk() {
    local server=$1 file=$2 mode=$3 header=() out before after
    [ "$mode" = close ] && header=(-H "Connection: close")
    before=$(cpu_ticks "$(pid_of "$server")")
    out=$(wrk -t1 -c"$CONNECTIONS" -d"${DURATION}s" "${header[@]}" \
        "http://127.0.0.1:$(port_of "$server")/$file")
    after=$(cpu_ticks "$(pid_of "$server")")
    if grep -q "Non-2xx" <<<"$out"; then
        echo "$server answered $file with errors:" >&2
        echo "$out" >&2
    fi
    local rps requests
    rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
    requests=$(awk '/requests in/ { print $1 }' <<<"$out")
    echo "$rps $requests $((after - before))"
}

check_content() {
    local server
    for server in agent nginx lighttpd; do
        if ! curl -s "http://127.0.0.1:$(port_of "$server")/10m.bin" | cmp -s - "$WORK/app/10m.bin"; then
            echo "MISMATCH: $server did not send 10m.bin byte for byte" >&2
            CONTENT_OK=no
        fi
    done
}

measure() {
    local file mode server round result
    declare -gA RPS CPU
    for file in $FILES; do
        for mode in keepalive close; do
            local -A samples=() cpu=() count=()
            for round in $(seq "$ROUNDS"); do
                # Interleaved: every round visits all three servers, so a
                # slow phase of the machine touches each of them alike.
                for server in agent nginx lighttpd; do
                    read -r rps requests ticks < <(run_wrk "$server" "$file" "$mode")
                    samples[$server]+="$rps "
                    cpu[$server]=$(( ${cpu[$server]:-0} + ticks ))
                    count[$server]=$(( ${count[$server]:-0} + requests ))
                done
            done
            for server in agent nginx lighttpd; do
                RPS[$file,$mode,$server]=$(tr ' ' '\n' <<<"${samples[$server]}" | grep . | median)
                # CPU milliseconds per request (ticks are 1/CLK_TCK s).
                CPU[$file,$mode,$server]=$(awk -v t="${cpu[$server]}" -v n="${count[$server]}" \
                    -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.3f", n ? t * 1000 / hz / n : 0 }')
            done
        done
    done
}

micro() {
    awk -v ms="$1" 'BEGIN { printf "%.1f", ms * 1000 }'
}

# verdict AGENT NGINX TARGET -> "1.23x ok (>= 1.0)"; no target, no judgement.
verdict() {
    awk -v a="$1" -v b="$2" -v target="$3" 'BEGIN {
        r = b > 0 ? a / b : 0
        if (target == "") printf "%.2fx", r
        else printf "%.2fx %s (>= %s)", r, (r >= target ? "ok" : "MISSED"), target
    }'
}

report() {
    printf '\n%-8s %-10s %29s   %-22s %26s\n' "" "" "requests per second" "" \
        "CPU us per request"
    printf '%-8s %-10s %9s %9s %9s   %-22s %8s %8s %8s\n' file mode agent nginx lighttpd \
        "agent/nginx" agent nginx lighttpd
    local file mode target
    for file in $FILES; do
        for mode in keepalive close; do
            # Targets: 1.5x nginx for 1 KiB and 1.0x for 64 KiB with
            # keep-alive, 1.0x with a connection per request; 10 MiB with
            # keep-alive is judged by CPU time instead.
            case $file,$mode in
                1k.bin,keepalive) target=1.5 ;;
                10m.bin,keepalive) target="" ;;
                *) target=1.0 ;;
            esac
            printf '%-8s %-10s %9.0f %9.0f %9.0f   %-22s %8.1f %8.1f %8.1f\n' "$file" "$mode" \
                "${RPS[$file,$mode,agent]}" "${RPS[$file,$mode,nginx]}" \
                "${RPS[$file,$mode,lighttpd]}" \
                "$(verdict "${RPS[$file,$mode,agent]}" "${RPS[$file,$mode,nginx]}" "$target")" \
                "$(micro "${CPU[$file,$mode,agent]}")" "$(micro "${CPU[$file,$mode,nginx]}")" \
                "$(micro "${CPU[$file,$mode,lighttpd]}")"
        done
    done
    case " $FILES " in *" 10m.bin "*) ;; *) return ;; esac
    for mode in keepalive close; do
        printf '\nCPU ms per 10 MiB request, %-9s: agent %s, nginx %s, lighttpd %s' "$mode" \
            "${CPU[10m.bin,$mode,agent]}" "${CPU[10m.bin,$mode,nginx]}" \
            "${CPU[10m.bin,$mode,lighttpd]}"
        # Lower is better: the agent may use at most 1.5 times nginx's CPU.
        awk -v a="${CPU[10m.bin,$mode,agent]}" -v b="${CPU[10m.bin,$mode,nginx]}" \
            'BEGIN { r = b > 0 ? a / b : 0; printf " -> %.2fx nginx, %s (<= 1.5)", r, (r <= 1.5 ? "ok" : "MISSED") }'
    done
    echo
    echo "10 MiB content byte for byte: ${CONTENT_OK}"
    echo "(${ROUNDS} interleaved rounds of ${DURATION} s, wrk -t1 -c${CONNECTIONS}, median req/s)"
}

# ---------------------------------------------------------------- main

if [ -z "${QUARVEL_BENCH_NAMESPACE:-}" ]; then
    install_tools
    [ -n "$PREBUILT_AGENT" ] || build_agent
    exec unshare -n env QUARVEL_BENCH_NAMESPACE=1 BUILD_DIR="$BUILD_DIR" ROUNDS="$ROUNDS" \
        DURATION="$DURATION" CONNECTIONS="$CONNECTIONS" FILES="$FILES" AGENT="$AGENT" \
        bash "$0" "$@"
fi

ip link set lo up
# Connection-per-request rounds open many connections; these settings belong
# to this namespace only.
sysctl -qw net.ipv4.ip_local_port_range="1024 65535" net.ipv4.tcp_tw_reuse=1

WORK="$(mktemp -d /tmp/quarvel-bench-files-XXXXXX)"
trap 'stop_servers; rm -rf "$WORK"' EXIT
mkdir -p "$WORK/app"
head -c 1024 /dev/urandom >"$WORK/app/1k.bin"
head -c 65536 /dev/urandom >"$WORK/app/64k.bin"
head -c 10485760 /dev/urandom >"$WORK/app/10m.bin"
CONTENT_OK=yes

echo "agent: $AGENT ($(nproc) cores), nginx $(/usr/sbin/nginx -v 2>&1 | sed 's/.*\///'), lighttpd $(/usr/sbin/lighttpd -v | head -1 | sed 's/ .*//;s/.*\///')"
write_configs
start_servers
check_content
measure
report
