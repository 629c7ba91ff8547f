#!/usr/bin/env bash
# Runs every benchmark once at its smallest size, in seconds each, so that a
# benchmark that no longer runs is seen (CI runs this). The figures mean
# nothing at these sizes: a benchmark that reports a missed target (status 3)
# passes; one that stops with an error, crashes or hangs fails.
#
# Usage: bench/smoke.sh BUILD_DIR
#   BUILD_DIR  a build configured with -DNRV_BUILD_BENCH=ON (and the tests),
#              its benchmark programs, `Nerova Diagnostic Utility`, `log` and
#              the fake services built.
# Needs what the benchmarks need: perl, bc, /usr/bin/time, zip, unzip,
# tinyproxy and python3-websockets (the network benchmark).
set -uo pipefail

readonly SCRIPT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
[[ $# -eq 1 ]] || { sed -n '2,12p' "$0"; exit 1; }
build="$(cd "$1" && pwd)" || exit 1
bin="$build/bin"
work="$(mktemp -d "${TMPDIR:-/tmp}/nrv-bench-smoke.XXXXXX")"
trap 'rm -rf -- "$work"' EXIT

failed=()
# $1: name, $2: the statuses that pass (e.g. "0 3"), $3: a text its output
# must hold (some programs answer 0 even when they ran nothing), then the
# command. Prints the status, the time and the output's last lines.
run() {
    local name="$1" allowed="$2" expected="$3" started status
    shift 3
    started=$EPOCHREALTIME
    echo "== $name"
    timeout 300 "$@" >"$work/$name.out" 2>&1
    status=$?
    printf '   status %d after %.1f s\n' "$status" "$(echo "$EPOCHREALTIME - $started" | bc)"
    if [[ " $allowed " != *" $status "* ]] || ! grep -qF -- "$expected" "$work/$name.out"; then
        failed+=("$name")
        tail -n 30 "$work/$name.out" | sed 's/^/   | /'
    else
        tail -n 3 "$work/$name.out" | sed 's/^/   | /'
    fi
}

# Google Benchmark: one short round each, sized ones at their smallest size.
run foundation_bench "0" "BM_dictionaryBuildAndRead/10000/" "$bin/foundation_bench" --benchmark_min_time=0.001 \
    '--benchmark_filter=-BM_(cache|hashMap)[A-Za-z]*/1000[0-9]|BM_dictionaryBuildAndRead/[0-9]{6}'
run keychain_bench "0" "unlock" "$bin/keychain_bench" 10 "$work"
run notify_latency_bench "0" "deliveries 100 of 100" "$bin/notify_latency_bench" 10
run notify_flood_bench "0" "median ms" "$bin/notify_flood_bench" 100 1000 10
run ipc_bench "0" "round trips/s" "$bin/ipc_bench" 100
run net_bench "0" "requests" "$bin/net_bench" --download-mib=1 --requests=20
run collection_bench "0 3" "Collection wall time:" bash "$SCRIPT_DIR/collection_bench.sh" --small --runs 1 \
    --program "$bin/Nerova Diagnostic Utility" "$work/small-tree"
run window_bench "0 3" "Longest GUI-thread stall" bash "$SCRIPT_DIR/window_bench.sh" --small --runs 1 \
    --build "$build" "$work/small-tree"
run oslog_extraction_bench "0 3" "extraction (" bash "$SCRIPT_DIR/oslog_extraction_bench.sh" -s 8 -r 1 -b "$build"

if ((${#failed[@]})); then
    echo "benchmarks that no longer run: ${failed[*]}" >&2
    exit 1
fi
echo "every benchmark ran"
