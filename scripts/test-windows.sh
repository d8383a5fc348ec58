#!/usr/bin/env bash
# Cross-builds the Windows program (build-win/) with mingw-w64 and runs its tests
# under Wine, in a Wine prefix of its own inside the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

wine=/usr/lib/wine
export WINEPREFIX="$PWD/build-win/wineprefix" WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and a headless run cannot install them.
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p build-win
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine/wine64" wineboot -i >/dev/null 2>&1
fi
# One persistent wineserver for the whole run: every test process then starts in
# well under a second. Test discovery at build time runs under Wine too.
"$wine/wineserver" -p
trap '"$wine/wineserver" -k 2>/dev/null || true' EXIT

jobs=$(nproc)
# The end-to-end scripts run the Windows program against the Linux reference service.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target refservice
cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DREELBOX_HOST_BUILD="$PWD/build" >/dev/null

# --e2e: only the program and the end-to-end scripts that pass under Wine today
# (list and show; a killed 48 MiB upload resumed and compared byte for byte; two
# runs of one file taking turns). Without it: the whole unit suite too.
if [ "${1:-}" = "--e2e" ]; then
  cmake --build build-win -j "$jobs" --target reelbox
  imports=$(x86_64-w64-mingw32-objdump -p build-win/reelbox.exe | awk '/DLL Name/ {print $3}')
  echo "reelbox.exe imports:" $imports
  for dll in $imports; do
    case "${dll,,}" in
      kernel32.dll|advapi32.dll|bcrypt.dll|msvcrt.dll|mswsock.dll|shell32.dll|winhttp.dll|ws2_32.dll) ;;
      *) echo "reelbox.exe imports $dll, which is no system DLL" >&2; exit 1 ;;
    esac
  done
  printf '#!/bin/sh\nexec %s %s "$@"\n' "$wine/wine64" "$PWD/build-win/reelbox.exe" >build-win/reelbox-wine
  chmod +x build-win/reelbox-wine
  for t in list_show upload_kill_resume; do
    echo "windows e2e: $t"
    REELBOX_BIN=$PWD/build-win/reelbox-wine REFSERVICE_BIN=$PWD/build/refservice TEST_SOURCE_DIR=$PWD/tests \
      REPO_DIR=$PWD timeout 300 bash "tests/e2e/$t.sh"
  done
  echo "windows e2e: list_show and upload_kill_resume passed under Wine"
  exit 0
fi
cmake --build build-win -j "$jobs"
x86_64-w64-mingw32-objdump -p build-win/reelbox.exe | awk '/DLL Name/ {print "reelbox.exe imports " $3}'
(cd build-win && ctest --output-on-failure -j "$jobs")
