# Checks of a built reelbox.exe. Source this file, then:
#   check_system_imports FILE.exe   it imports system DLLs only (all else is
#                                   linked statically); prints what it imports
#   check_metadata FILE.exe VERSION its version information and manifest, and
#                                   that every function it imports is there on
#                                   the oldest Windows the manifest claims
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

# The Windows versions that the manifest's supportedOS ids stand for (the ids of
# https://learn.microsoft.com/en-us/windows/win32/sbscs/application-manifests#supportedos).
manifest_os_versions='
6.0 {e2011457-1546-43c5-a5fe-008deee3d3f0} Windows Vista
6.1 {35138b9a-5d96-4fbd-8e2d-a2440225f93a} Windows 7
6.2 {4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38} Windows 8
6.3 {1f676c76-80e1-4239-95bb-83d0f6d0da78} Windows 8.1
10.0 {8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a} Windows 10 and 11
'

# The oldest Windows that has each function reelbox.exe imports, as "VERSION DLL
# FUNCTION...": the "Minimum supported client" of the function's page on
# learn.microsoft.com (5.1 for Windows XP or older; Winsock's pages name Windows
# Vista). The C runtime, msvcrt.dll, is on every Windows and left out. A new import
# fails the check until it is added here.
imports_since='
5.1 ADVAPI32 ConvertSidToStringSidW ConvertStringSecurityDescriptorToSecurityDescriptorW
    GetNamedSecurityInfoW GetSecurityDescriptorControl GetTokenInformation OpenProcessToken
    SetSecurityInfo
5.1 KERNEL32 AddVectoredExceptionHandler CloseHandle ConvertThreadToFiber CreateDirectoryW
    CreateEventA CreateEventW CreateFiber CreateFileW CreateHardLinkW CreateIoCompletionPort
    CreatePipe CreateProcessW CreateSemaphoreA CreateWaitableTimerW DeleteCriticalSection
    DeleteFiber DeleteFileW DuplicateHandle EnterCriticalSection FileTimeToSystemTime
    FindFirstVolumeW FindNextVolumeW FindVolumeClose FlushFileBuffers FormatMessageA FormatMessageW
    GetCommandLineW GetConsoleMode GetCurrentDirectoryW GetCurrentProcess GetCurrentProcessId
    GetCurrentThread GetCurrentThreadId GetDiskFreeSpaceExW GetEnvironmentVariableW
    GetExitCodeProcess GetFileAttributesW GetFileInformationByHandle GetFileSizeEx GetFileType
    GetFullPathNameW GetHandleInformation GetLastError GetModuleHandleA GetModuleHandleW GetOEMCP
    GetProcAddress GetProcessAffinityMask GetProcessTimes GetQueuedCompletionStatus GetStartupInfoA
    GetStdHandle GetSystemDirectoryW GetSystemTimeAdjustment GetSystemTimeAsFileTime GetTempPathW
    GetThreadContext GetThreadPriority GetThreadTimes GetTickCount GetVolumeInformationW GlobalFree
    InitializeCriticalSection InitializeCriticalSectionAndSpinCount IsDBCSLeadByteEx
    IsDebuggerPresent LeaveCriticalSection LoadLibraryW LocalFree LockFileEx MoveFileExW
    MultiByteToWideChar OpenProcess OutputDebugStringA PeekNamedPipe PostQueuedCompletionStatus
    QueryPerformanceCounter QueryPerformanceFrequency QueueUserAPC RaiseException ReadFile
    ReleaseSemaphore RemoveDirectoryW RemoveVectoredExceptionHandler ResetEvent ResumeThread
    RtlCaptureContext RtlLookupFunctionEntry RtlUnwindEx RtlVirtualUnwind SetEndOfFile SetErrorMode
    SetEvent SetFilePointer SetHandleInformation SetLastError SetProcessAffinityMask SetSystemTime
    SetThreadContext SetThreadPriority SetUnhandledExceptionFilter SetWaitableTimer Sleep SleepEx
    SuspendThread SwitchToFiber TerminateThread TlsAlloc TlsFree TlsGetValue TlsSetValue
    TryEnterCriticalSection UnlockFileEx VerSetConditionMask VerifyVersionInfoW VirtualProtect
    VirtualQuery WaitForMultipleObjects WaitForSingleObject WideCharToMultiByte WriteConsoleW
    WriteFile __C_specific_handler
5.1 SHELL32 CommandLineToArgvW
5.1 WINHTTP WinHttpAddRequestHeaders WinHttpCloseHandle WinHttpConnect
    WinHttpGetIEProxyConfigForCurrentUser WinHttpGetProxyForUrl WinHttpOpen WinHttpOpenRequest
    WinHttpQueryAuthSchemes WinHttpQueryDataAvailable WinHttpQueryHeaders WinHttpReadData
    WinHttpReceiveResponse WinHttpSendRequest WinHttpSetCredentials WinHttpSetOption
    WinHttpSetStatusCallback WinHttpSetTimeouts WinHttpWriteData
6.0 BCRYPT BCryptCloseAlgorithmProvider BCryptCreateHash BCryptDestroyHash BCryptFinishHash
    BCryptGenRandom BCryptHashData BCryptOpenAlgorithmProvider
6.0 KERNEL32 ConvertFiberToThread DeleteProcThreadAttributeList GetFinalPathNameByHandleW
    GetTickCount64 InitializeProcThreadAttributeList IsThreadAFiber LCMapStringEx
    SetFileInformationByHandle UpdateProcThreadAttribute
6.0 MSWSOCK AcceptEx GetAcceptExSockaddrs
6.0 WS2_32 WSACleanup WSAGetLastError WSARecv WSASend WSASocketW WSAStartup bind closesocket
    getsockname htonl htons ioctlsocket listen ntohl ntohs select setsockopt shutdown
6.2 WINHTTP WinHttpCreateProxyResolver WinHttpFreeProxyResult WinHttpGetProxyForUrlEx
    WinHttpGetProxyResult
'

# Every function FILE.exe imports (but the C runtime's) must be in the table above
# and no newer than VERSION, the oldest Windows claimed.
check_imports_since() {
  local exe=$1 oldest=$2 dll fn since missing=0
  declare -A known
  while read -r since dll rest; do
    for fn in $rest; do known["$dll!$fn"]=$since; done
  done < <(awk '/^[0-9]/ {if (row) print row; row = $0; next} NF {row = row " " $0} END {if (row) print row}' \
             <<<"$imports_since")
  while read -r dll fn; do
    dll=${dll%.*} && dll=${dll^^}
    [ "$dll" = MSVCRT ] && continue
    since=${known["$dll!$fn"]:-}
    if [ -z "$since" ]; then
      echo "$exe imports $dll!$fn, which the table in pe_checks.sh does not date:" \
        "add it with the oldest Windows its page names" >&2
      missing=1
    elif awk -v a="$since" -v b="$oldest" 'BEGIN {exit !(a > b)}'; then
      echo "$exe imports $dll!$fn, which needs $(windows_name "$since"); the manifest claims $(windows_name "$oldest")" >&2
      missing=1
    fi
  done < <(x86_64-w64-mingw32-objdump -p "$exe" |
             awk '/DLL Name:/ {dll = $3; next} /^\t[0-9a-f]+\t +[0-9]+ +[^ ]/ {print dll, $3}')
  return "$missing"
}

check_metadata() {
  local exe=$1 version=$2 found line missing=0 oldest
  found=$(python3 "$(dirname "${BASH_SOURCE[0]}")/pe_resources.py" "$exe") || return 1
  # Windows 10 and 11 share one supportedOS id; nothing older is claimed.
  for line in "FixedFileVersion=$version.0" "FileVersion=$version" "ProductVersion=$version" \
    ProductName=reelbox OriginalFilename=reelbox.exe \
    "FileDescription=reelbox: upload and manage videos from the terminal" \
    manifest.requestedExecutionLevel=asInvoker manifest.longPathAware=true \
    "manifest.supportedOS={8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"; do
    if ! grep -qxF -- "$line" <<<"$found"; then
      echo "$exe: no $line in its resources" >&2
      missing=1
    fi
  done
  oldest=$(oldest_claimed <<<"$found") || return 1
  check_imports_since "$exe" "$oldest" || missing=1
  [ "$missing" = 0 ] && echo "$(basename "$exe"): version $version, manifest asInvoker, long paths," \
    "$(windows_name "$oldest") and later, which have every function it imports"
}

windows_name() {
  case $1 in
    5.1) echo "Windows XP" ;;
    10.0) echo "Windows 10" ;;
    *) awk -v v="$1" '$1 == v {$1 = $2 = ""; sub(/^ +/, ""); print}' <<<"$manifest_os_versions" ;;
  esac
}

# The oldest version among the manifest.supportedOS lines read on standard input.
oldest_claimed() {
  local id version oldest=
  while read -r id; do
    version=$(awk -v id="$id" '$2 == id {print $1}' <<<"$manifest_os_versions")
    if [ -z "$version" ]; then
      echo "unknown supportedOS id $id" >&2
      return 1
    fi
    if [ -z "$oldest" ] || awk -v a="$version" -v b="$oldest" 'BEGIN {exit !(a < b)}'; then oldest=$version; fi
  done < <(sed -n 's/^manifest\.supportedOS=//p')
  [ -n "$oldest" ] && echo "$oldest"
}
