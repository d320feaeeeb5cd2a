#!/usr/bin/env bash
# The Debian package built by CPack from a build folder: its name, file list
# and control data, maintainer scripts that enable the unit on install and
# clean up on purge, and the agent unpacked from it serving the shipped
# application and the serial API from share/quarvel-agent in a private
# network namespace.
# Usage: deb_package.sh <build folder> <version>
set -euo pipefail
. "$(dirname "$0")/common.sh"

build=$1
version=$2
arch=$(dpkg --print-architecture)

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    fail "cpack: $(cat "$work/cpack.log")"
deb=$work/out/quarvel-agent_${version}_${arch}.deb
[ -f "$deb" ] || fail "no $(basename "$deb"): $(ls "$work/out")"

# ---------------------------------------------------------------- contents
listing=$(dpkg-deb -c "$deb")
same_files "package" "$(expected_files ./usr)" \
    "$(awk '$1 ~ /^-/ {print $6}' <<<"$listing" | LC_ALL=C sort)"
grep -q '^-rwxr-xr-x root/root .* ./usr/bin/quarvel-agent$' <<<"$listing" ||
    fail "the agent is not an executable owned by root"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quarvel-agent ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
for library in libc6 libstdc++6; do
    [[ ", $depends" == *", $library "* ]] || fail "Depends lacks $library: $depends"
done
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"

# ---------------------------------------------------------------- maintainer scripts
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] || fail "no executable $script"
    sh -n "$work/control/$script" || fail "$script does not parse"
done
# Stand-ins for the systemd helpers record how the scripts call them; the
# scripts run against a scratch root (DPKG_ROOT), as under `dpkg --root`.
mkdir -p "$work/stubs" "$work/dpkg-root"
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/calls" >"$work/stubs/$tool"
    chmod +x "$work/stubs/$tool"
done
run_script() { DPKG_ROOT=$work/dpkg-root PATH="$work/stubs:$PATH" "$work/control/$1" "${@:2}"; }
run_script postinst configure ||
    fail "postinst configure failed"
grep -qx "deb-systemd-helper enable quarvel-agent.service" "$work/calls" ||
    fail "postinst does not enable the unit: $(cat "$work/calls")"
leftovers=(etc/systemd/system/multi-user.target.wants/quarvel-agent.service
    var/lib/private/quarvel-agent/state)
for path in "${leftovers[@]}"; do
    mkdir -p "$(dirname "$work/dpkg-root/$path")"
    touch "$work/dpkg-root/$path"
done
: >"$work/calls"
run_script postrm purge || fail "postrm purge failed"
grep -qx "deb-systemd-helper purge quarvel-agent.service" "$work/calls" ||
    fail "postrm purge leaves the enablement: $(cat "$work/calls")"
left=$(find "$work/dpkg-root" -name '*quarvel*')
[ -z "$left" ] || fail "left after purge: $left"

# ---------------------------------------------------------------- the unpacked agent
root=$work/root
dpkg -x "$deb" "$root"
cmp -s "$root/usr/share/quarvel-agent/app/index.html" "$source_dir/app/index.html" ||
    fail "the shipped index.html is not the application's"

# Runs inside the namespace: start the agent where the unit would, ask it,
# stop it as systemd does.
serve_and_ask() {
    set -euo pipefail
    ip link set lo up
    cd "$root/usr/share/quarvel-agent"
    "$root/usr/bin/quarvel-agent" >"$work/agent.out" 2>"$work/agent.err" &
    local agent=$!
    local url=http://127.0.0.1:8886
    for _ in $(seq 100); do
        curl -s -o /dev/null "$url/serial" && break
        sleep 0.1
    done
    curl -s -f -o "$work/index.got" "$url/" || { echo "GET / failed"; return 1; }
    curl -s -f -D "$work/serial.head" -o "$work/serial.got" "$url/serial" ||
        { echo "GET /serial failed"; return 1; }
    kill -TERM "$agent"
    local status=0
    wait "$agent" || status=$?
    [ "$status" -eq 0 ] || { echo "the agent ended with status $status on SIGTERM"; return 1; }
}
export root work
outcome=$(unshare -n bash -c "$(declare -f serve_and_ask); serve_and_ask" 2>&1) ||
    fail "$outcome; agent log: $(cat "$work/agent.err" 2>/dev/null)"
cmp -s "$work/index.got" "$root/usr/share/quarvel-agent/app/index.html" ||
    fail "GET / is not the shipped index.html"
grep -qi '^Content-Type: application/json' "$work/serial.head" ||
    fail "GET /serial is not JSON: $(cat "$work/serial.head")"
[[ "$(cat "$work/serial.got")" == '{"ports":['*']}' ]] ||
    fail "GET /serial answered $(cat "$work/serial.got")"

echo "package $(basename "$deb"): ok"
