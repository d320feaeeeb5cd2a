#!/usr/bin/env bash
# `make install` of a build folder into a staging root (DESTDIR) with a
# prefix other than the default: the files land below that prefix, the
# systemd unit names that prefix, runs without root and keeps the serial
# devices reachable, systemd-analyze verify accepts it, and the uninstall
# script leaves nothing of the agent behind.
# Usage: install_tree.sh <build folder>
set -euo pipefail
. "$(dirname "$0")/common.sh"

build=$1
prefix=/opt/kiosk
root=$work/root

DESTDIR=$root cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
    fail "cmake --install: $(cat "$work/install.log")"
same_files "install" "$(expected_files "$root$prefix")" \
    "$(find "$root" -type f | LC_ALL=C sort)"
cmp -s "$source_dir/README.md" "$root$prefix/share/doc/quarvel-agent/README.md" ||
    fail "the README is not the documentation"
[ -x "$root$prefix/bin/quarvel-device-simulator" ] || fail "the simulator is not executable"

unit=$root$prefix/lib/systemd/system/quarvel-agent.service
required=(
    "ExecStart=$prefix/bin/quarvel-agent"
    "WorkingDirectory=$prefix/share/quarvel-agent"
    "DynamicUser=yes"
    "SupplementaryGroups=dialout"
    "Restart=on-failure"
    "NoNewPrivileges=yes"
    "ProtectSystem=strict"
    "ProtectHome=yes"
    "PrivateTmp=yes"
    "DevicePolicy=closed"
    "DeviceAllow=char-ttyS rw"
    "DeviceAllow=char-ttyUSB rw"
    "DeviceAllow=char-ttyACM rw"
    "RestrictAddressFamilies=AF_INET AF_UNIX"
    "WantedBy=multi-user.target"
)
for line in "${required[@]}"; do
    grep -qxF "$line" "$unit" || fail "the unit lacks \"$line\""
done
# A private /dev would hide the serial ports.
! grep -q '^PrivateDevices=' "$unit" || fail "the unit sets PrivateDevices="
! grep -q '@[A-Z_]*@' "$unit" || fail "the unit has unreplaced placeholders"

if command -v systemd-analyze >/dev/null; then
    # verify checks that ExecStart is an executable; the staged copy names the
    # staged binary, every other line is the installed unit's.
    mkdir "$work/verify"
    sed -e "s|^ExecStart=$prefix/|ExecStart=$root$prefix/|" \
        -e "s|^WorkingDirectory=$prefix/|WorkingDirectory=$root$prefix/|" \
        "$unit" >"$work/verify/quarvel-agent.service"
    # Unknown keys and bad values are only warnings: any output fails too.
    report=$(systemd-analyze verify --man=no "$work/verify/quarvel-agent.service" 2>&1) ||
        fail "systemd-analyze verify: $report"
    [ -z "$report" ] || fail "systemd-analyze verify warns: $report"
else
    echo "systemd-analyze not installed (scripts/install-deps.sh installs it): unit not verified" >&2
    skipped=1
fi

DESTDIR=$root "$source_dir/packaging/uninstall.sh" "$build/install_manifest.txt" >/dev/null
left=$(find "$root" -type f -o -name '*quarvel*')
[ -z "$left" ] || fail "left after uninstall: $left"

[ -z "${skipped:-}" ] || exit 77
echo "install tree and unit: ok"
