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
