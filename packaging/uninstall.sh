#!/bin/sh
# Removes what `make install` installed, as listed in its manifest, and the
# folders of the agent's own that are left empty. DESTDIR as at the install.
set -eu

manifest=${1:-build/install_manifest.txt}
if [ ! -f "$manifest" ]; then
    echo "uninstall: no $manifest (nothing was installed from this build folder)" >&2
    exit 1
fi

while IFS= read -r file || [ -n "$file" ]; do
    [ -n "$file" ] || continue
    echo "-- Removing: ${DESTDIR:-}$file"
    rm -f "${DESTDIR:-}$file"
    # Only folders named after the agent are its own; bin/ and the like stay.
    dir=$(dirname "$file")
    while case "$dir" in */quarvel-agent | */quarvel-agent/*) true ;; *) false ;; esac; do
        rmdir "${DESTDIR:-}$dir" 2>/dev/null || break
        dir=$(dirname "$dir")
    done
done <"$manifest"
