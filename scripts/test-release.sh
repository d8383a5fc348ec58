#!/usr/bin/env bash
# Makes the release twice, from this checkout and from a `git archive` tarball
# of it unpacked in another folder, checks that both are byte-identical, and
# checks what the files hold: the zip's members, the Windows program's imports,
# version information, manifest and version line under Wine, the licence
# notices against what went into each program, the debug files (gdb finds the
# Linux one by its build id), lintian's verdict, the Debian package installed
# with apt into clean Debian 12 and 13 roots and run there against the
# reference service, and a release signed through PKCS#11 with a key held in
# SoftHSM, time-stamped by a local authority, its SHA256SUMS signed with OpenPGP.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
source scripts/lib/pe_checks.sh
source scripts/lib/refservice.sh
source scripts/lib/deb.sh
source scripts/lib/wine.sh
export LC_ALL=C.UTF-8

fail() { echo "test-release: $*" >&2; exit 1; }
say() { echo "test-release: $*"; }
scratch=$(mktemp -d)
wine=/usr/lib/wine
export WINEPREFIX=$scratch/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  stop_refservice
  if [ -d "$WINEPREFIX" ]; then "$wine/wineserver" -k 2>/dev/null || true; fi
  if [ -d "$scratch/gnupg" ]; then GNUPGHOME=$scratch/gnupg gpgconf --kill all 2>/dev/null || true; fi
  # The roots being made end by themselves, within a minute or two.
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# Clean Debian 12 and 13 roots, made from the mirror while the releases build.
mirror=${REELBOX_DEBIAN_MIRROR:-http://deb.debian.org/debian}
suites=(bookworm trixie)
for suite in "${suites[@]}"; do
  (
    status=0
    debootstrap --variant=minbase "$suite" "$scratch/roots/$suite" "$mirror" >"$scratch/debootstrap-$suite.log" 2>&1 ||
      status=$?
    echo "$status" >"$scratch/debootstrap-$suite.status"
  ) &
done

# A release is made from committed sources only.
git clone -q "$PWD" "$scratch/dirty"
echo "# not committed" >>"$scratch/dirty/README.md"
status=0
bash "$scratch/dirty/scripts/release.sh" >"$scratch/dirty.log" 2>&1 || status=$?
[ "$status" != 0 ] && grep -q "uncommitted changes" "$scratch/dirty.log" ||
  { cat "$scratch/dirty.log" >&2; fail "a work tree with uncommitted changes was released"; }
say "a work tree with uncommitted changes is refused"

# The second build: the tarball `git archive` makes of this commit, unpacked in
# another folder (whose build folder is kept between runs, which a fresh clone in
# CI does not have). A work tree with changes gives a copy of its files instead,
# built like it with REELBOX_ALLOW_DIRTY.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
rebuild=$PWD/build-rebuild/reelbox
mkdir -p "$rebuild"
find "$rebuild" -mindepth 1 -maxdepth 1 ! -name build-release -exec rm -rf {} +
if [ -z "$(git status --porcelain)" ]; then
  second="its git archive tarball"
  git archive --format=tar HEAD | tar -xf - -C "$rebuild"
  [ "$(cat "$rebuild/packaging/source-commit")" = "$(git rev-parse HEAD)" ] || fail "git archive did not name its commit"
else
  say "the work tree has uncommitted changes: both builds are marked ~dirty"
  export REELBOX_ALLOW_DIRTY=1
  second="a copy of its files"
  git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$rebuild"
  echo "$(git rev-parse HEAD)-dirty" >"$rebuild/packaging/source-commit"
fi
bash "$rebuild/scripts/release.sh"
bash scripts/release.sh 2>&1 | tee "$scratch/release.log"
grep -q "reelbox.exe is NOT signed" "$scratch/release.log" || fail "an unsigned release does not say so"
if ! cmp -s dist/SHA256SUMS "$rebuild/dist/SHA256SUMS"; then
  diff dist/SHA256SUMS "$rebuild/dist/SHA256SUMS" >&2 || true
  fail "two builds of the same sources differ"
fi
say "the builds of the checkout and of $second are byte-identical"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-release/linux/CMakeCache.txt)
release=$(sed -n '1s/^reelbox //p' dist/reelbox-*-buildinfo.txt)
(cd dist && sha256sum -c --quiet SHA256SUMS)
[ "$(ls dist | sort | tr '\n' ' ')" = "SHA256SUMS reelbox-$release-buildinfo.txt reelbox-$release-debug.tar.xz reelbox-$release-windows-x86_64.zip reelbox_${release}_amd64.deb " ] ||
  fail "dist/ holds $(ls dist)"
buildinfo=dist/reelbox-$release-buildinfo.txt
grep -qx "commit: $(git rev-parse HEAD)${REELBOX_ALLOW_DIRTY:+-dirty}" "$buildinfo" || fail "the build information names another commit"
grep -qx "SOURCE_DATE_EPOCH: $SOURCE_DATE_EPOCH (.*)" "$buildinfo" || fail "the build information lacks SOURCE_DATE_EPOCH"
grep -qx "  g++ (Debian .*" "$buildinfo" || fail "the build information lacks the compiler's version"

# The zip: exactly these members.
unzipped=$scratch/zip
python3 - "dist/reelbox-$release-windows-x86_64.zip" "$unzipped" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    names = sorted(z.namelist())
    expected = ["LICENSE.txt", "README.txt", "THIRD-PARTY-NOTICES.txt", "completions/_reelbox",
                "completions/reelbox.bash", "completions/reelbox.fish", "reelbox.exe"]
    if names != expected:
        sys.exit(f"the zip holds {names}, not {expected}")
    z.extractall(sys.argv[2])
EOF
exe=$unzipped/reelbox.exe
check_system_imports "$exe"
check_metadata "$exe" "$version"
if x86_64-w64-mingw32-objdump -h "$exe" | grep -q '\.debug_'; then fail "reelbox.exe has debug sections"; fi
for text in LICENSE.txt README.txt THIRD-PARTY-NOTICES.txt; do
  if grep -qv $'\r$' "$unzipped/$text"; then fail "$text has lines without CRLF"; fi
done
for completion in _reelbox reelbox.bash reelbox.fish; do
  cmp -s "$unzipped/completions/$completion" "packaging/completions/$completion" || fail "the zip's $completion differs"
done

# The Debian package: what it holds, what it depends on.
deb=dist/reelbox_${release}_amd64.deb
contents=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | grep -v '^d')
expected="-rwxr-xr-x root/root ./usr/bin/reelbox
-rw-r--r-- root/root ./usr/share/bash-completion/completions/reelbox
-rw-r--r-- root/root ./usr/share/doc/reelbox/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/reelbox/copyright
-rw-r--r-- root/root ./usr/share/fish/vendor_completions.d/reelbox.fish
-rw-r--r-- root/root ./usr/share/man/man1/reelbox.1.gz
-rw-r--r-- root/root ./usr/share/zsh/vendor-completions/_reelbox"
[ "$contents" = "$expected" ] || fail "the package holds: $contents"
depends=$(dpkg-deb -f "$deb" Depends | sed 's/ ([^)]*)//g')
[ "$depends" = "libc6, libcurl4, libgcc-s1, libssl3, libstdc++6" ] || fail "the package depends on $depends"
dpkg-deb -x "$deb" "$scratch/deb"
readelf -S "$scratch/deb/usr/bin/reelbox" | grep -q '\.debug_info' && fail "/usr/bin/reelbox has debug sections"
lintian --fail-on error,warning --info --tag-display-limit 0 "$deb"
say "lintian passes $deb; it depends on $depends"

# Every package that went into a program has its notice, RapidJSON's among them.
copyright=$scratch/deb/usr/share/doc/reelbox/copyright
notices=$unzipped/THIRD-PARTY-NOTICES.txt
check_notices() {
  local program=$1 file=$2 package listed=0
  for package in $(awk -v head="packages whose files went into $program:" \
    '$0 == head { on = 1; next } on && $0 == "" { on = 0 } on { print $1 }' "$buildinfo"); do
    grep -q "(Debian package $package " "$file" || fail "no notice for $package, which went into $program"
    listed=$((listed + 1))
  done
  [ "$listed" -ge 5 ] || fail "the build information lists $listed packages for $program"
  grep -q "Copyright (C) 2015 THL A29 Limited, a Tencent company, and Milo Yip" "$file" ||
    fail "no RapidJSON notice for $program"
  grep -q "Boost Software License" "$file" || fail "no Boost licence for $program"
}
check_notices /usr/bin/reelbox "$copyright"
check_notices reelbox.exe "$notices"
# A package without a notice stops the release.
grep -v '^rapidjson-dev ' packaging/third-party.txt >"$scratch/table.txt"
printf 'rapidjson-dev 1\nlibfmt-dev 1\n' >"$scratch/used.packages"
status=0
python3 scripts/lib/third_party.py notices "$scratch/table.txt" "$scratch/used.packages" >/dev/null 2>"$scratch/notices.err" ||
  status=$?
[ "$status" != 0 ] && grep -q "no notice .* for rapidjson-dev" "$scratch/notices.err" ||
  fail "a package without a notice passed: $(cat "$scratch/notices.err")"
say "each package that went into a program has its notice"

# dpkg-shlibdeps fails a package whenever it cannot account for a library, and
# on any warning too.
shlibs=$scratch/shlibs
mkdir -p "$shlibs/debian/reelbox/DEBIAN"
printf 'Source: reelbox\n\nPackage: reelbox\nArchitecture: amd64\n' >"$shlibs/debian/control"
mkdir -p "$shlibs/gone"
echo 'int f(void) { return 0; }' | gcc -shared -x c - -o "$shlibs/libunowned.so.1" -Wl,-soname,libunowned.so.1
echo 'int f(void) { return 0; }' | gcc -shared -x c - -o "$shlibs/gone/libgone.so.1" -Wl,-soname,libgone.so.1
link() { echo 'int f(void); int main(void) { return f(); }' | gcc -x c - -x none -o "$shlibs/debian/reelbox/$1" "$2" -Wl,-rpath,"$(dirname "$2")"; }
link unowned "$shlibs/libunowned.so.1"
link missing "$shlibs/gone/libgone.so.1"
rm -r "$shlibs/gone"
echo 'int main(void) { return 0; }' | gcc -x c - -o "$shlibs/debian/reelbox/plain"
echo 'int main(void) { return 0; }' | gcc -x c - -o "$shlibs/debian/reelbox/overlinked" -Wl,--no-as-needed -lz
cp "$shlibs/debian/reelbox/plain" "$shlibs/outside"
for name in plain unowned missing overlinked; do strip "$shlibs/debian/reelbox/$name"; done
strip "$shlibs/outside"
for case in "debian/reelbox/plain:libc6 (>= 2.34)" debian/reelbox/unowned: debian/reelbox/missing: \
  debian/reelbox/overlinked: outside:; do
  name=${case%%:*} want=${case#*:} status=0
  got=$(deb_depends "$shlibs" "$shlibs/$name" 2>/dev/null) || status=$?
  if [ -n "$want" ]; then
    [ "$status" = 0 ] && [ "$got" = "$want" ] || fail "dpkg-shlibdeps on $name: status $status, '$got'"
  else
    [ "$status" != 0 ] || fail "a binary whose libraries dpkg-shlibdeps cannot account for ($name) passed"
  fi
done
say "dpkg-shlibdeps fails a package on every library it cannot account for"

# The man page: lint-clean, dated and versioned.
mandoc -Tlint -W warning doc/reelbox.1 || fail "mandoc finds faults in doc/reelbox.1"
grep -q "^\.TH REELBOX 1 \"[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]\" \"reelbox $version\" " doc/reelbox.1 ||
  fail "doc/reelbox.1 has no date or not version $version in .TH"

# The debug information: readable by all, found by gdb through the build id,
# and mapping a Windows crash's address back to its source line.
# Taken out as README's "Reading a crash report" says.
tar -xJf "dist/reelbox-$release-debug.tar.xz" -C "$scratch/deb" ./usr
tar -xJf "dist/reelbox-$release-debug.tar.xz" -C "$scratch/deb" ./windows/reelbox.exe.debug
bad_modes=$(tar -tvJf "dist/reelbox-$release-debug.tar.xz" | awk '$1 !~ /^(-rw-r--r--|drwxr-xr-x)$/')
[ -z "$bad_modes" ] || fail "debug files with other modes: $bad_modes"
found=$(gdb -batch -nx -iex "set debug-file-directory $scratch/deb/usr/lib/debug" -ex "info line main" \
  "$scratch/deb/usr/bin/reelbox" 2>&1)
grep -q 'Line [0-9]* of "./src/main.cpp"' <<<"$found" || fail "gdb did not find the debug file by build id: $found"
base=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/^ImageBase/ {print $2}')
main=$(x86_64-w64-mingw32-nm "$scratch/deb/windows/reelbox.exe.debug" | awk '$3 == "main" {print $1}')
offset=$(printf '%x' $((0x$main - 0x$base)))
line=$(x86_64-w64-mingw32-addr2line -f -C -e "$scratch/deb/windows/reelbox.exe.debug" \
  "$(printf '0x%x' $((0x$base + 0x$offset)))" | tail -n 1)
[[ $line == */src/main.cpp:* ]] || fail "fault offset $offset of reelbox.exe maps to '$line'"
x86_64-w64-mingw32-objdump -s -j .gnu_debuglink "$exe" | grep -q 'reelbox.exe.deb' || fail "reelbox.exe does not name its debug file"
say "gdb finds /usr/bin/reelbox's debug file by build id; fault offset $offset of reelbox.exe is $line"

make_wine_prefix
printed=$(timeout 120 "$wine/wine64" "$exe" version | tr -d '\r')
[ "$printed" = "reelbox $version" ] || fail "reelbox.exe version printed '$printed' under Wine"
say "under Wine, reelbox.exe prints '$printed'"

# The package in the clean roots: installed with apt (which brings what it
# depends on), run against the reference service here, its man page read.
if [ ! -x build/refservice ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
  cmake --build build --target refservice
fi
start_refservice build/refservice --token release-token --seed --data-dir "$scratch/refdata"
in_root() {
  chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "${@:2}"
}
check_root() {
  local suite=$1 root=$scratch/roots/$1 printed listed manual
  wait_for_root "$suite"
  cp "$deb" "$root/tmp/"
  in_root "$root" apt-get install -y -q --no-install-recommends "/tmp/$(basename "$deb")"
  printed=$(in_root "$root" reelbox version)
  [ "$printed" = "reelbox $version" ] || { echo "reelbox version printed '$printed'"; return 1; }
  listed=$(in_root "$root" env REELBOX_TOKEN=release-token REELBOX_SERVER="$REFSERVICE_URL/" reelbox list)
  [ "$listed" = "demo-draft  processing unlisted   Draft & notes
demo-intro  ready     public     Welcome to reelbox" ] || { echo "reelbox list printed: $listed"; return 1; }
  in_root "$root" apt-get install -y -q --no-install-recommends man-db
  manual=$(in_root "$root" env MANPAGER=cat MANWIDTH=80 man reelbox)
  grep -q "reelbox - upload and manage videos from the terminal" <<<"$manual" || { echo "man reelbox: $manual"; return 1; }
}
wait_for_root() {
  while [ ! -f "$scratch/debootstrap-$1.status" ]; do sleep 1; done
  [ "$(cat "$scratch/debootstrap-$1.status")" = 0 ] || { cat "$scratch/debootstrap-$1.log"; return 1; }
}
checks=()
for suite in "${suites[@]}"; do
  check_root "$suite" >"$scratch/root-$suite.log" 2>&1 &
  checks+=("$!:$suite")
done
for check in "${checks[@]}"; do
  wait "${check%%:*}" || { cat "$scratch/root-${check#*:}.log" >&2; fail "the package does not install or run in a clean ${check#*:} root"; }
  say "in a clean Debian ${check#*:} root, apt installs $deb, and reelbox version, list and man run"
done
stop_refservice

# Signing: a key made on a software token, a throwaway certificate for it, a
# time-stamp authority on loopback, and an OpenPGP key made for this run.
export SOFTHSM2_CONF=$scratch/softhsm2.conf
mkdir -p "$scratch/tokens" "$scratch/tsa"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$scratch/tokens" >"$SOFTHSM2_CONF"
softhsm2-util --init-token --free --label reelbox-release --pin 4711 --so-pin 0815 >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=reelbox test signing" \
  -addext extendedKeyUsage=codeSigning -keyout "$scratch/sign.key" -out "$scratch/sign.pem" 2>/dev/null
softhsm2-util --import "$scratch/sign.key" --token reelbox-release --label code --id 01 --pin 4711 >/dev/null
rm "$scratch/sign.key"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=reelbox test time stamps" \
  -addext "extendedKeyUsage=critical,timeStamping" -keyout "$scratch/tsa/tsa.key" -out "$scratch/tsa/tsa.pem" 2>/dev/null
start_refservice python3 tests/peers/tsa.py "$scratch/tsa"
export GNUPGHOME=$scratch/gnupg
mkdir -m 0700 "$GNUPGHOME"
gpg --batch --passphrase '' --quick-gen-key "reelbox release test <release@example.invalid>" ed25519 sign 1d 2>/dev/null
fingerprint=$(gpg --with-colons --list-keys | awk -F: '$1 == "fpr" {print $10; exit}')
REELBOX_SIGN_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so REELBOX_SIGN_KEY="pkcs11:token=reelbox-release;object=code;type=private" \
  REELBOX_SIGN_CERT=$scratch/sign.pem REELBOX_SIGN_PIN=4711 REELBOX_SIGN_TIMESTAMP_URL=$REFSERVICE_URL \
  REELBOX_GPG_KEY=$fingerprint REELBOX_DIST=$scratch/signed bash "$rebuild/scripts/release.sh"
stop_refservice
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extract("reelbox.exe", sys.argv[2])' \
  "$scratch/signed/reelbox-$release-windows-x86_64.zip" "$scratch/signed"
# Ten days on the certificate has expired, and the time stamp still vouches for the signature.
later=$(($(date +%s) + 10 * 86400))
osslsigncode verify -CAfile "$scratch/sign.pem" -TSA-CAfile "$scratch/tsa/tsa.pem" -time "$later" \
  -in "$scratch/signed/reelbox.exe" >"$scratch/verify.log" 2>&1 ||
  { cat "$scratch/verify.log" >&2; fail "the time-stamped signature does not verify after the certificate expired"; }
grep -q "Timestamp Server Signature verification: ok" "$scratch/verify.log" || fail "the signature has no time stamp"
say "reelbox.exe, signed with the key on the token and time-stamped, verifies after its certificate has expired"
(cd "$scratch/signed" && gpg --batch --verify SHA256SUMS.asc SHA256SUMS 2>/dev/null) || fail "SHA256SUMS.asc does not verify"
# A line added, rather than one edited: an edited digit could be the same by chance.
echo "$(printf '0%.0s' {1..64})  reelbox-$release-extra.zip" >>"$scratch/signed/SHA256SUMS"
(cd "$scratch/signed" && ! gpg --batch --verify SHA256SUMS.asc SHA256SUMS 2>/dev/null) || fail "a changed SHA256SUMS still verifies"
say "SHA256SUMS.asc verifies with gpg --verify, and fails once SHA256SUMS changes"
