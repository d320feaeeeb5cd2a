# Shared by the packaging tests (sourced): a scratch folder removed at the
# end, failure reporting and the file list an install must have.

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d /tmp/quarvel-packaging-XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The files below an install prefix, sorted, each as "<prefix>/<path>".
expected_files() {
    local prefix=$1
    {
        echo "$prefix/bin/quarvel-agent"
        echo "$prefix/bin/quarvel-device-simulator"
        echo "$prefix/lib/systemd/system/quarvel-agent.service"
        echo "$prefix/share/doc/quarvel-agent/README.md"
        (cd "$source_dir/app" && find . -type f | sed "s|^\.|$prefix/share/quarvel-agent/app|")
    } | LC_ALL=C sort
}

# Fails with both lists when two sorted file lists differ.
same_files() {
    local what=$1 expected=$2 actual=$3
    diff -u <(echo "$expected") <(echo "$actual") >&2 || fail "$what: the file list differs (- wanted, + found)"
}
