#!/usr/bin/env bash
# Runs `reelbox list` with REELBOX_TOKEN against the reference service many times,
# several at once and beside busy loops, and counts the runs that did not end
# cleanly: another exit status, other output, or anything on the error stream (Wine
# reports a crash there, as "wine: Unhandled page fault ..."). Made for the Windows
# program under Wine, whose exit path once crashed after its work was done.
#
#   scripts/stress-exit.sh [RUNS [PARALLEL [BUSY]]]     defaults: 200 runs, 3 at once, 2 busy loops
#
# REELBOX_BIN defaults to build-win/reelbox-wine (the Wine wrapper CMake writes),
# REFSERVICE_BIN to build/refservice. Exits 1 when any run failed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/refservice.sh

runs=${1:-200} parallel=${2:-3} busy=${3:-2}
bin=${REELBOX_BIN:-$PWD/build-win/reelbox-wine}
service=${REFSERVICE_BIN:-$PWD/build/refservice}

tmp=$(mktemp -d)
busy_pids=()
cleanup() {
    local pid
    for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    stop_refservice
    rm -rf "$tmp"
}
trap cleanup EXIT

start_refservice "$service" --token stress-token --seed --data-dir "$tmp/data"
export REELBOX_TOKEN=stress-token REELBOX_SERVER=$REFSERVICE_URL HOME=$tmp REELBOX_HOME=$tmp/home
want=$("$bin" list)
[ -n "$want" ] || { echo "stress-exit: the first run listed nothing" >&2; exit 1; }

for _ in $(seq "$busy"); do
    (while :; do :; done) &
    busy_pids+=("$!")
done

# One run: its number, then "ok" or what went wrong, on one line.
one_run() {
    local n=$1 out err status=0
    out=$("$bin" list 2>"$tmp/err.$n") || status=$?
    err=$(cat "$tmp/err.$n")
    rm -f "$tmp/err.$n"
    if [ "$status" -ne 0 ] || [ "$out" != "$want" ] || [ -n "$err" ]; then
        out=${out//$'\n'/ | }
        echo "$n status=$status out=${out:0:120} err=${err//$'\n'/ | }"
    else
        echo "$n ok"
    fi
}
export -f one_run
export bin want tmp

start=$(date +%s)
seq "$runs" | xargs -P "$parallel" -I{} bash -c 'one_run {}' >"$tmp/results"
took=$(( $(date +%s) - start ))
failed=$(grep -vc ' ok$' "$tmp/results" || true)
echo "stress-exit: $runs runs, $parallel at once, $busy busy loops, ${took}s: $failed did not end cleanly"
grep -v ' ok$' "$tmp/results" | head -20 || true
[ "$failed" -eq 0 ]
