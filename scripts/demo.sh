#!/usr/bin/env bash
# Sets up, builds, and runs a short reelbox session against the local reference
# service (started here on 127.0.0.1, stopped at the end).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

run() { echo "\$ reelbox $*" >&2; ./build/reelbox "$@"; }
run --version
run help

# The reference service with two demo videos, reached with a machine token; the
# demo's own configuration directory keeps the user's saved login out of it.
workdir=$(mktemp -d)
./build/refservice --seed --token demo-token >"$workdir/service.out" &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null; rm -rf "$workdir"' EXIT
until grep -q '^listening on ' "$workdir/service.out"; do
    kill -0 "$service_pid" 2>/dev/null || { echo "the reference service did not start" >&2; exit 1; }
    sleep 0.1
done
export REELBOX_SERVER=$(sed -n 's/^listening on //p' "$workdir/service.out")
export REELBOX_TOKEN=demo-token REELBOX_HOME="$workdir/home"

# Editing a video and adding a chapter.
run edit --title "Welcome to reelbox, edited" --privacy unlisted demo-intro
run chapters --add "1:40=Editing" demo-intro
run show demo-intro
