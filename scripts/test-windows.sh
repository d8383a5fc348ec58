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
# A test that hangs in that way is run once more, which the log shows.
(cd build-win && ctest --output-on-failure -j "$jobs" --repeat after-timeout:2)
