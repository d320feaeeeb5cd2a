# Shared by the benchmark scripts: the tools they drive, waiting for a
# server to listen, and medians. Sourced, not run.

# Installs wrk, nginx, lighttpd and the helpers the scripts use when missing.
install_tools() {
    local missing=()
    command -v wrk >/dev/null || missing+=(wrk)
    [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
    [ -x /usr/sbin/lighttpd ] || missing+=(lighttpd)
    command -v curl >/dev/null || missing+=(curl)
    command -v python3 >/dev/null || missing+=(python3)
    command -v unshare >/dev/null || missing+=(util-linux)
    command -v ip >/dev/null || missing+=(iproute2)
    if [ ${#missing[@]} -gt 0 ]; then
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -q </dev/null
        apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
    fi
}

# Waits until something accepts connections on 127.0.0.1:PORT (5 s at most).
wait_for_port() {
    local port=$1 tries=100
    until python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" \
        2>/dev/null; do
        tries=$((tries - 1))
        if [ "$tries" -le 0 ]; then
            echo "nothing listens on port $port" >&2
            return 1
        fi
        sleep 0.05
    done
}

# Median of the numbers on standard input, one per line.
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
