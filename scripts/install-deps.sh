#!/usr/bin/env bash
# Installs what is missing to build, package or test the agent (Debian
# packages). Safe to run again: it only installs what is missing.
#   install-deps.sh build     compiler and CMake (make run, make install)
#   install-deps.sh package   the above and the Debian packaging tools (make package)
#   install-deps.sh           everything the tests need (make test)
set -euo pipefail

scope=${1:-test}
missing=()

install_missing() {
    [ ${#missing[@]} -gt 0 ] || return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -q </dev/null
    "${sudo[@]}" apt-get install -y -q "${missing[@]}" </dev/null
}

command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
if [ "$scope" = build ]; then
    install_missing
    exit 0
fi

# The package: Depends from dpkg-shlibdeps, which CPack finds with `file`.
command -v dpkg-deb >/dev/null || missing+=(dpkg)
command -v dpkg-shlibdeps >/dev/null || missing+=(dpkg-dev)
command -v file >/dev/null || missing+=(file)
if [ "$scope" = package ]; then
    install_missing
    exit 0
fi

[ -f /usr/lib/x86_64-linux-gnu/libgtest.a ] || [ -f /usr/lib/libgtest.a ] || missing+=(libgtest-dev)
command -v ip >/dev/null || missing+=(iproute2)
command -v unshare >/dev/null || missing+=(util-linux)
command -v curl >/dev/null || missing+=(curl)
# systemd-analyze checks the unit.
command -v systemd-analyze >/dev/null || missing+=(systemd)
# The console's tests: node's test runner, and Debian's Chromium driven by
# playwright-core (which downloads no browser of its own).
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
[ -x /usr/lib/chromium/chromium ] || missing+=(chromium)

install_missing

# playwright-core as the committed lock file pins it; again only when the
# lock file changed since the last install.
cd "$(dirname "$0")/.."
stamp=node_modules/.installed-package-lock.json
if ! cmp -s package-lock.json "$stamp"; then
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund </dev/null
    cp package-lock.json "$stamp"
fi
