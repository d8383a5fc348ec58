#!/usr/bin/env bash
# Installs what a job needs; idempotent, and quick when all is already there.
#   scripts/setup.sh            building and running the program (scripts/demo.sh)
#   scripts/setup.sh --release  also the Windows cross build and the packaging
#                               tools (scripts/release.sh)
#   scripts/setup.sh --test     also everything the tests need (scripts/test.sh)
#   scripts/setup.sh --fuzz     the base set and clang for the fuzzers (scripts/fuzz.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

# Building the program and the reference service, and running the demo.
BASE_PACKAGES=(
  cmake ninja-build g++ pkg-config ccache
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev rapidjson-dev libboost-dev zlib1g-dev libfmt-dev
)

# The Windows cross build, the Debian package and its checks, signing (a key
# on a PKCS#11 token through OpenSSL's engine; SHA256SUMS with OpenPGP).
RELEASE_PACKAGES=(
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
  dpkg-dev lintian osslsigncode libengine-pkcs11-openssl gnupg xz-utils git python3
)

# The tests: GoogleTest, the test peers (Node, Chromium, nginx as a front,
# squid as a proxy), Wine for the Windows program, the shells whose completions
# are asked, and the release stage (clean Debian roots, a software token, the
# man page's lint, gdb on the debug files).
TEST_PACKAGES=(
  "${RELEASE_PACKAGES[@]}"
  googletest libgtest-dev
  curl nodejs npm chromium time openssl nginx squid
  wine64
  bash-completion zsh fish
  debootstrap softhsm2 mandoc gdb
)

# The fuzzers need clang and its runtime (libFuzzer, sanitizers).
FUZZ_PACKAGES=(clang-19 libclang-rt-19-dev)

APT_PACKAGES=("${BASE_PACKAGES[@]}")
case "${1:-}" in
  "") ;;
  --release) APT_PACKAGES+=("${RELEASE_PACKAGES[@]}") ;;
  --test) APT_PACKAGES+=("${TEST_PACKAGES[@]}") ;;
  --fuzz) APT_PACKAGES+=("${FUZZ_PACKAGES[@]}") ;;
  *) echo "usage: scripts/setup.sh [--release | --test | --fuzz]" >&2; exit 2 ;;
esac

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
if [ "${1:-}" = --test ] && [ -f tests/peers/package.json ]; then
  if [ ! -d tests/peers/node_modules ] || [ tests/peers/package-lock.json -nt tests/peers/node_modules/.package-lock.json ]; then
    echo "setup: installing npm test peers" >&2
    (cd tests/peers && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
fi
