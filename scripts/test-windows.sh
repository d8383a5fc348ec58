#!/usr/bin/env bash
# Cross-builds the Windows program (build-win/) with mingw-w64 and runs its tests
# under Wine, in a Wine prefix of its own inside the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test

wine=/usr/lib/wine
export WINEPREFIX="$PWD/build-win/wineprefix" WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and a headless run cannot install them.
export WINEDLLOVERRIDES="mscoree,mshtml="
source scripts/lib/wine.sh
mkdir -p build-win
[ -f "$WINEPREFIX/system.reg" ] || make_wine_prefix
# One persistent wineserver for the whole run: every test process then starts in
# well under a second. Test discovery at build time runs under Wine too.
if ! "$wine/wineserver" -p 2>/dev/null; then
  echo "test-windows: using the wineserver already running for $WINEPREFIX" >&2
fi
trap '"$wine/wineserver" -k 2>/dev/null || true' EXIT
# Now and then a Wine process here does not exit after its work is done, the first
# one after the server starts most of all; a throwaway first process takes that.
timeout 60 "$wine/wine64" cmd /c exit >/dev/null 2>&1 || echo "test-windows: Wine's first process hung and was stopped" >&2

jobs=$(nproc)
# The end-to-end scripts run the Windows program against the Linux reference service.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DREELBOX_WERROR=ON >/dev/null
cmake --build build -j "$jobs" --target refservice
cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DREELBOX_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DREELBOX_HOST_BUILD="$PWD/build" >/dev/null

cmake --build build-win -j "$jobs"

# One static program that needs nothing but the system's own DLLs, with its
# version information and manifest, importing nothing the oldest Windows it
# claims lacks.
source scripts/lib/pe_checks.sh
check_system_imports build-win/reelbox.exe
check_metadata build-win/reelbox.exe "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-win/CMakeCache.txt)"

# The unit suite and the end-to-end scripts that can run under Wine (list and
# show, a killed upload resumed, console detection, an MCP SDK session, the
# certificate store note).
# Wine now and then fails a process it starts before the program runs (no output
# at all), or leaves one hanging after its work is done. A test that fails is
# run once more; one that passes only then is named at the end, so a test that
# is flaky for its own reasons still shows. The Linux stages run each test once.
log=build-win/ctest.log
status=0
(cd build-win && ctest --output-on-failure -j "$jobs" --repeat until-pass:2) 2>&1 | tee "$log" || status=$?
# A test's result lines read "[K/N ]Test #ID: NAME ..... Passed|***Failed ...".
tests_that() {
  sed -En "s/^ *([0-9]+\/[0-9]+ )?Test +#([0-9]+): .*$1.*/\2/p" "$log" | sort -u
}
for id in $(comm -12 <(tests_that '\*\*\*(Failed|Timeout|Exception)') <(tests_that ' Passed ')); do
  echo "test-windows: passed only when run again: $(grep -Em1 "Test +#$id: " "$log" | sed -E 's/^ *([0-9]+\/[0-9]+ )?Test +#[0-9]+: //; s/ \.{3,}.*//')" >&2
done
exit "$status"
