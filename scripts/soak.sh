#!/usr/bin/env bash
# Runs the upload soak (tests/soak/upload_soak.cpp) for as long as asked: random,
# seeded schedules of uploads checked against their invariants. Prints its seed;
# give it again to make the same schedules.
#
#   scripts/soak.sh SECONDS [SEED]
#
# Builds build/ first. The program is copied aside, so that rebuilding meanwhile
# does not change it under the soak. Exits 1 when an invariant broke.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: scripts/soak.sh SECONDS [SEED]}
seed=${2:-}

if [ ! -f build/build.ninja ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
fi
cmake --build build --target reelbox upload_soak

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp build/reelbox "$tmp/reelbox"
args=(--seconds "$seconds" --keep)
[ -n "$seed" ] && args+=(--seed "$seed")
REELBOX_BIN=$tmp/reelbox build/tests/soak/upload_soak "${args[@]}"
