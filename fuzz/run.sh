#!/usr/bin/env bash
# make fuzz: installs clang and libFuzzer when missing, builds the harnesses
# into build-fuzz/ and runs each for FUZZ_SECONDS. New inputs go to
# build-fuzz/corpus/<harness>; the committed seeds in fuzz/corpus/ are only
# read. A fault stops the run; its input lands in build-fuzz/crashes/<harness>/
# and belongs, once fixed, in fuzz/crashes/<harness>/ so the tests replay it.
# HARNESSES (space-separated) limits the run to some harnesses.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
jobs=${JOBS:-$(nproc)}
harnesses=${HARNESSES:-request_head query_variables path_resolution tag_expansion connection_stream}

fuzzer_runtime() {
    local resource
    resource=$(clang++ -print-resource-dir 2>/dev/null) || return 1
    [ -f "$resource/lib/linux/libclang_rt.fuzzer-x86_64.a" ]
}

if ! command -v clang++ >/dev/null || ! fuzzer_runtime; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q </dev/null
    apt-get install -y -q clang </dev/null
    if ! fuzzer_runtime; then
        major=$(clang++ -dumpversion | cut -d. -f1)
        apt-get install -y -q "libclang-rt-$major-dev" </dev/null
    fi
fi

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DQUARVEL_FUZZ=ON
targets=()
for harness in $harnesses; do targets+=("fuzz_$harness"); done
cmake --build build-fuzz -j "$jobs" --target "${targets[@]}"

for harness in $harnesses; do
    mkdir -p "build-fuzz/corpus/$harness" "build-fuzz/crashes/$harness"
    echo "== $harness: $seconds s"
    dictionary=()
    case $harness in request_head | connection_stream) dictionary=(-dict=fuzz/http.dict) ;; esac
    set +e
    "build-fuzz/fuzz_$harness" -max_total_time="$seconds" -print_final_stats=1 "${dictionary[@]}" \
        -artifact_prefix="build-fuzz/crashes/$harness/" \
        "build-fuzz/corpus/$harness" "fuzz/corpus/$harness" 2>&1 |
        grep --line-buffered -v -E '^#[0-9]+\s+(NEW|REDUCE)'
    status=${PIPESTATUS[0]}
    set -e
    if [ "$status" -ne 0 ]; then
        echo "fault found by $harness (exit $status): see build-fuzz/crashes/$harness/" >&2
        exit 1
    fi
done
