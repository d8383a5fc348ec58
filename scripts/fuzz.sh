#!/usr/bin/env bash
# Fuzzes one target with libFuzzer under ASan and UBSan.
#   scripts/fuzz.sh               prints the target names, one per line
#   scripts/fuzz.sh NAME SECONDS  builds fuzz/NAME.cpp and fuzzes it that long from
#                                 fuzz/corpus/NAME (and fuzz/regressions/NAME)
# On a finding it prints the reproducer's path and exits non-zero. The growing
# corpus stays in build-fuzz/corpus/NAME; copy a crashing input into
# fuzz/regressions/NAME once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."

targets() {
  for src in fuzz/*.cpp; do
    name=$(basename "$src" .cpp)
    if [ "$name" != replay_main ]; then echo "$name"; fi
  done
}

if [ $# -eq 0 ]; then
  targets
  exit 0
fi
if [ $# -ne 2 ] || ! [[ $2 =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh [NAME SECONDS]" >&2
  exit 2
fi
name=$1 seconds=$2
# Not a pipe: grep -q stops reading early, which pipefail would count as a failure.
if ! grep -qx -- "$name" <<<"$(targets)"; then
  echo "fuzz: no target $name (scripts/fuzz.sh lists them)" >&2
  exit 2
fi

bash scripts/setup.sh --fuzz >&2
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREELBOX_FUZZ=ON >&2
cmake --build build-fuzz --target "fuzz_$name" >&2

# Absolute paths: some targets change their working directory.
work=$PWD/build-fuzz/corpus/$name
artifacts=$PWD/build-fuzz/findings/$name
mkdir -p "$work" "$artifacts"
seeds=("$PWD/fuzz/corpus/$name")
if [ -d fuzz/regressions/"$name" ]; then seeds+=("$PWD/fuzz/regressions/$name"); fi

marker=$artifacts/.started
touch "$marker"
status=0
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} \
  ./build-fuzz/fuzz/"fuzz_$name" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=3072 -max_len=16384 \
  -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" "${seeds[@]}" >&2 || status=$?
if [ "$status" -ne 0 ]; then
  found=$(find "$artifacts" -type f -newer "$marker" ! -name .started | head -n 1)
  echo "fuzz: $name failed (status $status); reproducer: ${found:-none written}" >&2
  if [ -n "$found" ]; then echo "$found"; fi
  exit 1
fi
echo "fuzz: $name ran ${seconds}s without a finding" >&2
