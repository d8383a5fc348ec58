#!/usr/bin/env bash
# Sets up, builds and runs the tests, in stages:
#   linux    the build and its suite
#   asan     the same under AddressSanitizer and UndefinedBehaviorSanitizer
#   windows  the Windows program under Wine (scripts/test-windows.sh)
#   release  the release files (scripts/test-release.sh)
# With no names it runs every stage in that order; `scripts/test.sh asan windows`
# runs just those.
set -euo pipefail
cd "$(dirname "$0")/.."

all_stages=(linux asan windows release)
usage() {
    echo "usage: scripts/test.sh [STAGE...]   stages: ${all_stages[*]} (all by default)" >&2
    exit 2
}
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all_stages[@]}")
# Every name is checked before anything runs: a typo should not cost a build.
for stage in "${stages[@]}"; do
    case $stage in
        linux | asan | windows | release) ;;
        *) echo "test: no stage '$stage'" >&2; usage ;;
    esac
done

bash scripts/setup.sh --test

jobs=$(nproc)
# No test may leave a service or a reelbox process running behind it.
check_no_leftovers() {
    local left
    left=$(pgrep -af "$PWD/(build[^ /]*/|tests/peers/)" || true)
    if [ -n "$left" ]; then
        echo "processes left behind by the tests:" >&2
        echo "$left" >&2
        exit 1
    fi
}

stage_linux() {
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DREELBOX_WERROR=ON >/dev/null
    cmake --build build -j "$jobs"
    (cd build && ctest --output-on-failure -j "$jobs")
    check_no_leftovers
}

stage_asan() {
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DREELBOX_SANITIZE=ON -DBUILD_TESTING=ON -DREELBOX_WERROR=ON >/dev/null
    cmake --build build-asan -j "$jobs"
    (
        export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
        cd build-asan && ctest --output-on-failure -j "$jobs" -LE no-sanitize
    )
    check_no_leftovers
}

# The Windows program under Wine: its build, its imports, the unit suite and the
# end-to-end scripts that can run there.
stage_windows() {
    bash scripts/test-windows.sh
    check_no_leftovers
}

# The release files, built from the checkout and from its git archive tarball and
# compared, then checked (in clean Debian roots too).
stage_release() {
    bash scripts/test-release.sh
}

for stage in "${stages[@]}"; do
    echo "test: stage $stage" >&2
    "stage_$stage"
done
