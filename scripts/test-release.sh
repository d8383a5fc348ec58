#!/usr/bin/env bash
# Makes the release twice, from this checkout and from a copy of its files in
# another folder, checks that both are byte-identical, and checks what the files
# hold: the zip's members, the Windows program's imports, version information,
# manifest and version line under Wine, the Debian package installed into a
# scratch root and lintian's verdict, and a signature made with a throwaway
# certificate.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
source scripts/lib/pe_checks.sh
export LC_ALL=C.UTF-8

fail() { echo "test-release: $*" >&2; exit 1; }
scratch=$(mktemp -d)
wine=/usr/lib/wine
export WINEPREFIX=$scratch/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  if [ -d "$WINEPREFIX" ]; then "$wine/wineserver" -k 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# The second build: a copy of the checkout's files in another folder, without
# .git and without the first build's folder (its own build folder is kept
# between runs, which a fresh clone in CI does not have).
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
rebuild=$PWD/build-rebuild/reelbox
mkdir -p "$rebuild"
find "$rebuild" -mindepth 1 -maxdepth 1 ! -name build-release -exec rm -rf {} +
git ls-files -z --cached --others --exclude-standard |
  tar --null -T - -cf - | tar -xf - -C "$rebuild"

bash "$rebuild/scripts/release.sh"
bash scripts/release.sh 2>&1 | tee "$scratch/release.log"
grep -q "reelbox.exe is NOT signed" "$scratch/release.log" || fail "an unsigned release does not say so"
if ! cmp -s dist/SHA256SUMS "$rebuild/dist/SHA256SUMS"; then
  diff dist/SHA256SUMS "$rebuild/dist/SHA256SUMS" >&2 || true
  fail "two builds of the same sources differ"
fi
echo "test-release: two builds in different folders are byte-identical"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-release/linux/CMakeCache.txt)
(cd dist && sha256sum -c --quiet SHA256SUMS)
[ "$(ls dist | sort | tr '\n' ' ')" = "SHA256SUMS reelbox-$version-debug.tar.xz reelbox-$version-windows-x86_64.zip reelbox_${version}_amd64.deb " ] ||
  fail "dist/ holds $(ls dist)"

# The zip: exactly these members.
unzipped=$scratch/zip
python3 - "dist/reelbox-$version-windows-x86_64.zip" "$unzipped" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    names = sorted(z.namelist())
    expected = ["LICENSE.txt", "README.txt", "THIRD-PARTY-NOTICES.txt", "reelbox.exe"]
    if names != expected:
        sys.exit(f"the zip holds {names}, not {expected}")
    z.extractall(sys.argv[2])
EOF
exe=$unzipped/reelbox.exe
check_system_imports "$exe"
check_metadata "$exe" "$version"
if x86_64-w64-mingw32-objdump -h "$exe" | grep -q '\.debug_'; then fail "reelbox.exe has debug sections"; fi
grep -q "Boost Software License" "$unzipped/THIRD-PARTY-NOTICES.txt" || fail "no Boost licence in the notices"
for text in LICENSE.txt README.txt THIRD-PARTY-NOTICES.txt; do
  if grep -qv $'\r$' "$unzipped/$text"; then fail "$text has lines without CRLF"; fi
done

# The debug information belongs to the stripped programs.
tar -xJf "dist/reelbox-$version-debug.tar.xz" -C "$scratch"
[ -s "$scratch/windows/reelbox.exe.debug" ] && [ -s "$scratch/linux/reelbox.debug" ] || fail "debug files missing"
x86_64-w64-mingw32-objdump -s -j .gnu_debuglink "$exe" | grep -q 'reelbox.exe.deb' || fail "reelbox.exe does not name its debug file"

timeout 300 "$wine/wine64" wineboot -i >/dev/null 2>&1
timeout 60 "$wine/wineserver" -w
printed=$(timeout 120 "$wine/wine64" "$exe" version | tr -d '\r')
[ "$printed" = "reelbox $version" ] || fail "reelbox.exe version printed '$printed' under Wine"
echo "test-release: under Wine, reelbox.exe prints '$printed'"

# The Debian package: what it holds, what it depends on, and that the
# installed program runs.
deb=dist/reelbox_${version}_amd64.deb
contents=$(dpkg-deb -c "$deb" | awk '{print $2, $6}' | grep -v '/$')
expected="root/root ./usr/bin/reelbox
root/root ./usr/share/doc/reelbox/changelog.gz
root/root ./usr/share/doc/reelbox/copyright
root/root ./usr/share/man/man1/reelbox.1.gz"
[ "$contents" = "$expected" ] || fail "the package holds: $contents"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libcurl4 libssl3; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends ($depends) lacks $lib"
done
dpkg-deb -x "$deb" "$scratch/root"
printed=$("$scratch/root/usr/bin/reelbox" version)
[ "$printed" = "reelbox $version" ] || fail "the installed reelbox version printed '$printed'"
echo "test-release: the packaged reelbox prints '$printed'"
readelf -S "$scratch/root/usr/bin/reelbox" | grep -q '\.debug_info' && fail "/usr/bin/reelbox has debug sections"
lintian --fail-on error,warning --info --tag-display-limit 0 "$deb"
echo "test-release: lintian passes $deb"

# Signing, with a certificate made for this run only: the signature must verify.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=reelbox test signing" \
  -addext extendedKeyUsage=codeSigning -keyout "$scratch/sign.key" -out "$scratch/sign.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$scratch/sign.key" -in "$scratch/sign.pem" -passout pass:throwaway \
  -out "$scratch/sign.p12"
REELBOX_SIGN_CERT=$scratch/sign.p12 REELBOX_SIGN_PASSWORD=throwaway REELBOX_DIST=$scratch/signed \
  bash "$rebuild/scripts/release.sh"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extract("reelbox.exe", sys.argv[2])' \
  "$scratch/signed/reelbox-$version-windows-x86_64.zip" "$scratch/signed"
osslsigncode verify -CAfile "$scratch/sign.pem" -in "$scratch/signed/reelbox.exe" >"$scratch/verify.log" 2>&1 ||
  { cat "$scratch/verify.log" >&2; fail "the signature does not verify"; }
echo "test-release: the signed reelbox.exe verifies"
