#!/usr/bin/env bash
# Sets up, builds and runs every test: once normally, once under AddressSanitizer
# and UndefinedBehaviorSanitizer, the Windows program under Wine, and the release.
set -euo pipefail
cd "$(dirname "$0")/.."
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

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DREELBOX_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")
check_no_leftovers

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DREELBOX_SANITIZE=ON -DBUILD_TESTING=ON -DREELBOX_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j "$jobs" -LE no-sanitize)
check_no_leftovers

# The Windows program under Wine: its build, its imports, the unit suite and the
# end-to-end scripts that can run there.
bash scripts/test-windows.sh
check_no_leftovers

# The release files, built from the checkout and from its git archive tarball and
# compared, then checked (in clean Debian roots too).
bash scripts/test-release.sh
