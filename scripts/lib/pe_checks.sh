# Checks of a built reelbox.exe. Source this file, then:
#   check_system_imports FILE.exe   it imports system DLLs only (all else is
#                                   linked statically); prints what it imports
#   check_metadata FILE.exe VERSION its version information and manifest
check_system_imports() {
  local exe=$1 imports dll
  imports=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name/ {print $3}')
  echo "$(basename "$exe") imports:" $imports
  for dll in $imports; do
    case "${dll,,}" in
      kernel32.dll|advapi32.dll|bcrypt.dll|msvcrt.dll|mswsock.dll|shell32.dll|winhttp.dll|ws2_32.dll) ;;
      *) echo "$exe imports $dll, which is no system DLL" >&2; return 1 ;;
    esac
  done
}

check_metadata() {
  local exe=$1 version=$2 found line missing=0
  found=$(python3 "$(dirname "${BASH_SOURCE[0]}")/pe_resources.py" "$exe") || return 1
  # The supportedOS ids: Windows 7, 8, 8.1 and 10/11.
  for line in "FixedFileVersion=$version.0" "FileVersion=$version" "ProductVersion=$version" \
    ProductName=reelbox OriginalFilename=reelbox.exe \
    "FileDescription=reelbox: upload and manage videos from the terminal" \
    manifest.requestedExecutionLevel=asInvoker manifest.longPathAware=true \
    "manifest.supportedOS={35138b9a-5d96-4fbd-8e2d-a2440225f93a}" \
    "manifest.supportedOS={4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}" \
    "manifest.supportedOS={1f676c76-80e1-4239-95bb-83d0f6d0da78}" \
    "manifest.supportedOS={8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"; do
    if ! grep -qxF -- "$line" <<<"$found"; then
      echo "$exe: no $line in its resources" >&2
      missing=1
    fi
  done
  [ "$missing" = 0 ] && echo "$(basename "$exe"): version $version, manifest asInvoker, long paths, Windows 7 to 11"
}
