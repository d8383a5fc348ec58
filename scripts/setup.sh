#!/usr/bin/env bash
# Installs everything the build, the demo and the tests need (with --fuzz, also
# what the fuzzers need). Idempotent, and quick when all is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  cmake ninja-build g++ pkg-config ccache
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev rapidjson-dev libboost-dev zlib1g-dev libfmt-dev
  googletest libgtest-dev
  curl python3 nodejs npm chromium time openssl
  # The Windows cross build and Wine to test it (scripts/test-windows.sh).
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64
)

# The fuzzers need clang and its runtime (libFuzzer, sanitizers); only scripts/fuzz.sh
# asks for them, with --fuzz.
if [ "${1:-}" = --fuzz ]; then
  APT_PACKAGES+=(clang-19 libclang-rt-19-dev)
fi

missing=()
for p in "${APT_PACKAGES[@]}"; do
  # Node from other sources brings its own npm, which the npm package conflicts with.
  if [ "$p" = npm ] && command -v npm >/dev/null; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Test peers from the npm registry (pinned in tests/peers/package-lock.json).
if [ -f tests/peers/package.json ]; then
  if [ ! -d tests/peers/node_modules ] || [ tests/peers/package-lock.json -nt tests/peers/node_modules/.package-lock.json ]; then
    echo "setup: installing npm test peers" >&2
    (cd tests/peers && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
fi
