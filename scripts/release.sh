#!/usr/bin/env bash
# Builds the release into dist/ (or $REELBOX_DIST):
#   reelbox-VERSION-windows-x86_64.zip   reelbox.exe (stripped), README.txt,
#                                        LICENSE.txt, THIRD-PARTY-NOTICES.txt,
#                                        completions/ for bash, zsh and fish
#   reelbox_VERSION_amd64.deb            /usr/bin/reelbox, man page, completions,
#                                        copyright (with the third-party notices)
#   reelbox-VERSION-debug.tar.xz         the debug information of both programs:
#                                        usr/lib/debug/.build-id/ (gdb finds it
#                                        there) and windows/reelbox.exe.debug
#   reelbox-VERSION-buildinfo.txt        the commit, SOURCE_DATE_EPOCH, and the
#                                        compilers, tools and packages used
#   SHA256SUMS                           of all of the above
#   SHA256SUMS.asc                       with REELBOX_GPG_KEY: its OpenPGP signature
# The same sources give the same bytes in any folder and at any time: the time
# stamps come from SOURCE_DATE_EPOCH (default: the last commit), build paths are
# mapped away, and archives list their members sorted, with fixed owners.
#
# The sources are a git checkout without uncommitted changes (REELBOX_ALLOW_DIRTY=1
# builds one anyway, with "~dirty" in its version and commit), or a tarball made
# by `git archive`, which names its commit; that one needs SOURCE_DATE_EPOCH.
#
# Signing reelbox.exe (Authenticode, through the token's PKCS#11 module):
#   REELBOX_SIGN_PKCS11_MODULE   the module, e.g. /usr/lib/softhsm/libsofthsm2.so
#   REELBOX_SIGN_KEY             the key's PKCS#11 URI, e.g. "pkcs11:token=release;object=code"
#   REELBOX_SIGN_CERT            its certificate and chain, PEM
#   REELBOX_SIGN_PIN             the token's PIN, if it wants one
#   REELBOX_SIGN_TIMESTAMP_URL   an RFC 3161 time-stamp server, so that the
#                                signature outlives the certificate
# REELBOX_GPG_KEY names the OpenPGP key (gpg's) that signs SHA256SUMS.
# REELBOX_MAINTAINER names the Debian package's maintainer ("Name <address>").
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --release
source scripts/lib/deb.sh

# The physical path: the build paths mapped away must not depend on a symlink.
src=$(pwd -P)
dist=${REELBOX_DIST:-$src/dist}
work=$src/build-release
export TZ=UTC LC_ALL=C.UTF-8
umask 022
jobs=$(nproc)
# Debian's own Python, which setup.sh installs, whatever else is first on PATH:
# its zlib writes the zip.
python=/usr/bin/python3

log() { echo "release: $*" >&2; }
die() { log "$*"; exit 1; }

# Which commit the sources are: a checkout's HEAD, or the one `git archive`
# wrote into packaging/source-commit.
if [ "$(git rev-parse --show-toplevel 2>/dev/null || true)" = "$src" ]; then
  commit=$(git rev-parse HEAD)
  if [ -n "$(git status --porcelain)" ]; then
    [ "${REELBOX_ALLOW_DIRTY:-}" = 1 ] ||
      die "the work tree has uncommitted changes (git status); commit them, or set REELBOX_ALLOW_DIRTY=1 for a build marked ~dirty"
    commit+=-dirty
  fi
  : "${SOURCE_DATE_EPOCH:=$(git log -1 --format=%ct)}"
else
  commit=$(cat packaging/source-commit)
  case $commit in
    *Format*|"") die "not a git checkout, nor a tarball made by git archive: which commit these sources are is unknown" ;;
  esac
  [ -n "${SOURCE_DATE_EPOCH:-}" ] ||
    die "a tarball build needs SOURCE_DATE_EPOCH: the release's buildinfo file records it"
fi
# Release builds compile every file afresh: a shared compiler cache could hand
# back objects built from other paths or flags.
export SOURCE_DATE_EPOCH CCACHE_DISABLE=1

# Only the program: tests, fuzz replays and benchmarks stay out of release builds.
# The linker's map (reelbox.map) tells which static libraries went in.
configure_and_build() {
  local dir=$1
  shift
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" --target reelbox
}

# Debian's hardening flags (they also map the build folder away); the link
# keeps a build id, by which gdb finds the separate debug file. {fmt} is
# compiled in, so that the package does not depend on one Debian release's libfmt.
build_linux() {
  local cxxflags ldflags
  cxxflags="$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS) $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS) -ffile-prefix-map=$src=."
  ldflags="$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS) -Wl,--build-id=sha1 -Wl,-Map=reelbox.map"
  configure_and_build "$work/linux" "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" \
    -DREELBOX_FMT_HEADER_ONLY=ON
}

# PE files carry a link time stamp unless told not to.
build_windows() {
  configure_and_build "$work/windows" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" \
    "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$src=." \
    "-DCMAKE_EXE_LINKER_FLAGS=-Wl,--no-insert-timestamp -Wl,-Map=reelbox.map"
}

# split_debug OBJCOPY STRIP IN OUT DEBUG: OUT is IN without debug information and
# points to DEBUG, which holds it.
split_debug() {
  local objcopy=$1 strip=$2 in=$3 out=$4 debug=$5
  mkdir -p "$(dirname "$debug")"
  "$objcopy" --only-keep-debug "$in" "$debug"
  chmod 0644 "$debug"
  "$strip" --strip-unneeded --remove-section=.comment -o "$out" "$in"
  (cd "$(dirname "$debug")" && "$objcopy" --add-gnu-debuglink="$(basename "$debug")" "$out")
}

# The path gdb looks for a program's debug file under: .build-id/xx/rest.debug.
build_id_path() {
  local id
  id=$(readelf -n "$1" | sed -n 's/^ *Build ID: //p')
  [ -n "$id" ] || die "$1 has no build id"
  echo ".build-id/${id:0:2}/${id:2}.debug"
}

# Signs with a key that stays on its token: osslsigncode reaches it through
# OpenSSL's PKCS#11 engine and the token's module.
sign_exe() {
  local exe=$1 name
  if [ -z "${REELBOX_SIGN_KEY:-}" ]; then
    log "no REELBOX_SIGN_KEY given: reelbox.exe is NOT signed"
    return
  fi
  for name in REELBOX_SIGN_PKCS11_MODULE REELBOX_SIGN_CERT; do
    [ -n "${!name:-}" ] || die "REELBOX_SIGN_KEY is set but $name is not"
  done
  local options=(-pkcs11module "$REELBOX_SIGN_PKCS11_MODULE" -key "$REELBOX_SIGN_KEY" -certs "$REELBOX_SIGN_CERT"
    -h sha256 -n reelbox)
  # The PIN goes through a pipe, never on a command line that ps can show.
  if [ -n "${REELBOX_SIGN_PIN:-}" ]; then options+=(-readpass -); fi
  if [ -n "${REELBOX_SIGN_TIMESTAMP_URL:-}" ]; then options+=(-ts "$REELBOX_SIGN_TIMESTAMP_URL"); fi
  printf '%s' "${REELBOX_SIGN_PIN:-}" |
    osslsigncode sign "${options[@]}" -in "$exe" -out "$exe.signed" >"$work/stage/sign.log" 2>&1 ||
    { cat "$work/stage/sign.log" >&2; die "signing reelbox.exe failed"; }
  mv "$exe.signed" "$exe"
  log "reelbox.exe signed with the key $REELBOX_SIGN_KEY${REELBOX_SIGN_TIMESTAMP_URL:+, time-stamped by $REELBOX_SIGN_TIMESTAMP_URL}"
}

# Windows readers expect CRLF line ends in plain text files.
crlf() { sed 's/\r*$/\r/' "$1" >"$2"; }

# packages DIR NAME: the Debian packages whose files went into the program built
# in DIR ("package version" lines, in $work/stage/NAME.packages).
packages() {
  "$python" scripts/lib/third_party.py packages "$1" "$1/reelbox.map" >"$work/stage/$2.packages"
}

# notices NAME INTRO: the licence notices of those packages.
notices() {
  printf '%s\n' "$2"
  "$python" scripts/lib/third_party.py notices packaging/third-party.txt "$work/stage/$1.packages"
}

# make_zip ZIP DIR: members sorted, each with the same time and attributes.
make_zip() {
  "$python" - "$1" "$2" <<'EOF'
import os, sys, time, zipfile
out, root = sys.argv[1:]
# ZIP times start in 1980.
stamp = time.gmtime(max(int(os.environ["SOURCE_DATE_EPOCH"]), 315532800))[:6]
names = sorted(os.path.relpath(os.path.join(d, f), root) for d, _, files in os.walk(root) for f in files)
with zipfile.ZipFile(out, "w") as z:
    for name in names:
        info = zipfile.ZipInfo(name, stamp)
        info.compress_type = zipfile.ZIP_DEFLATED
        info.create_system = 0
        info.external_attr = 0
        with open(os.path.join(root, name), "rb") as f:
            z.writestr(info, f.read(), compresslevel=9)
EOF
}

# Fixed times and owners, sorted names.
make_tar_xz() {
  local out=$1 dir=$2
  tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
    --format=gnu -C "$dir" -cf - . | xz -T1 -3 >"$out"
}

windows_zip() {
  local stage=$work/stage/windows
  rm -rf "$stage" && mkdir -p "$stage/zip/completions"
  split_debug x86_64-w64-mingw32-objcopy x86_64-w64-mingw32-strip \
    "$work/windows/reelbox.exe" "$stage/zip/reelbox.exe" "$work/stage/debug/windows/reelbox.exe.debug"
  sign_exe "$stage/zip/reelbox.exe"
  sed "s/@VERSION@/$release_version/g" packaging/windows/README.txt >"$stage/readme.txt"
  crlf "$stage/readme.txt" "$stage/zip/README.txt"
  crlf LICENSE "$stage/zip/LICENSE.txt"
  notices windows "reelbox.exe contains code from the libraries below. Each section is the
copyright and licence statement of the Debian package the code came from." >"$stage/notices.txt"
  crlf "$stage/notices.txt" "$stage/zip/THIRD-PARTY-NOTICES.txt"
  cp packaging/completions/reelbox.bash packaging/completions/_reelbox packaging/completions/reelbox.fish \
    "$stage/zip/completions/"
  make_zip "$dist/reelbox-$release_version-windows-x86_64.zip" "$stage/zip"
}

# The package tree is debian/reelbox/ beside a debian/control, as dpkg-shlibdeps
# expects.
debian_package() {
  local pkg=$work/stage/deb root=$work/stage/deb/debian/reelbox debug_name depends
  local maintainer=${REELBOX_MAINTAINER:-reelbox developers <reelbox@users.noreply.github.com>}
  rm -rf "$pkg"
  install -d "$root/DEBIAN" "$root/usr/bin" "$root/usr/share/doc/reelbox" "$root/usr/share/man/man1" \
    "$root/usr/share/bash-completion/completions" "$root/usr/share/zsh/vendor-completions" \
    "$root/usr/share/fish/vendor_completions.d"
  printf 'Source: reelbox\n\nPackage: reelbox\nArchitecture: amd64\n' >"$pkg/debian/control"
  debug_name=$(build_id_path "$work/linux/reelbox")
  split_debug objcopy strip "$work/linux/reelbox" "$root/usr/bin/reelbox" "$work/stage/debug/usr/lib/debug/$debug_name"
  chmod 0755 "$root/usr/bin/reelbox"
  {
    cat packaging/debian/copyright
    notices linux "
Third-party code

/usr/bin/reelbox also holds code compiled from the Debian packages below (their
headers, and the static parts of the C and C++ runtime). Each section is the
copyright file of that package, as installed where the program was built."
  } >"$root/usr/share/doc/reelbox/copyright"
  gzip -9n <doc/reelbox.1 >"$root/usr/share/man/man1/reelbox.1.gz"
  {
    printf 'reelbox (%s) unstable; urgency=medium\n\n  * Release %s.\n\n' "$release_version" "$release_version"
    printf ' -- %s  %s\n' "$maintainer" "$(date -u -R -d "@$SOURCE_DATE_EPOCH")"
  } | gzip -9n >"$root/usr/share/doc/reelbox/changelog.gz"
  cp packaging/completions/reelbox.bash "$root/usr/share/bash-completion/completions/reelbox"
  cp packaging/completions/_reelbox "$root/usr/share/zsh/vendor-completions/_reelbox"
  cp packaging/completions/reelbox.fish "$root/usr/share/fish/vendor_completions.d/reelbox.fish"
  find "$root/usr/share" -type f -exec chmod 0644 {} +
  depends=$(deb_depends "$pkg" "$root/usr/bin/reelbox")
  cat >"$root/DEBIAN/control" <<EOF
Package: reelbox
Version: $release_version
Architecture: amd64
Maintainer: $maintainer
Installed-Size: $(installed_size "$root")
Depends: $depends
Section: video
Priority: optional
Description: upload and manage videos from the terminal
 reelbox signs in to a video-hosting service through the browser, uploads
 local videos in resumable chunks, lists, shows, edits, re-chapters and
 deletes them, mints machine tokens for CI, and serves the same tools to
 AI agents over the Model Context Protocol.
EOF
  (cd "$root" && find usr -type f | sort | xargs md5sum) >"$root/DEBIAN/md5sums"
  find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group --threads-max=1 -Zxz --build "$root" "$dist/reelbox_${release_version}_amd64.deb" >/dev/null
}

# The first line of what a tool says its version is, and the Debian package it
# came from, for each tool whose work decides the bytes of the release.
tool_versions() {
  local tool path package
  for tool in "$@"; do
    path=$(readlink -f "$(command -v "$tool")")
    # dpkg may know it by its name before /usr was merged.
    package=$( (dpkg-query -S "$path" || dpkg-query -S "${path#/usr}") 2>/dev/null | head -n 1 | cut -d: -f1) ||
      die "no Debian package owns $path ($tool)"
    printf '  %-30s %s\n' "$tool" "$(dpkg-query -W -f='${Package} ${Version}' "$package")"
  done
}

buildinfo() {
  local compiler
  echo "reelbox $release_version"
  echo "commit: $commit"
  echo "SOURCE_DATE_EPOCH: $SOURCE_DATE_EPOCH ($(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ))"
  echo "built on: $(. /etc/os-release && echo "$PRETTY_NAME"), $(dpkg --print-architecture)"
  echo
  echo "compilers:"
  for compiler in g++ x86_64-w64-mingw32-g++-posix; do echo "  $("$compiler" --version | head -n 1)"; done
  echo
  echo "tools (and the Debian packages they come from):"
  tool_versions g++ x86_64-w64-mingw32-g++-posix ld x86_64-w64-mingw32-ld objcopy x86_64-w64-mingw32-objcopy \
    x86_64-w64-mingw32-windres cmake ninja dpkg-buildflags dpkg-shlibdeps dpkg-deb gzip xz tar "$python"
  echo
  echo "packages whose files went into /usr/bin/reelbox:"
  sed 's/^/  /' "$work/stage/linux.packages"
  echo
  echo "packages whose files went into reelbox.exe:"
  sed 's/^/  /' "$work/stage/windows.packages"
}

# A detached, ASCII-armoured signature by gpg's key REELBOX_GPG_KEY.
sign_sums() {
  if [ -z "${REELBOX_GPG_KEY:-}" ]; then
    log "no REELBOX_GPG_KEY given: SHA256SUMS is NOT signed"
    return
  fi
  gpg --batch --yes --local-user "$REELBOX_GPG_KEY" --armor --detach-sign --output "$dist/SHA256SUMS.asc" \
    "$dist/SHA256SUMS"
  log "SHA256SUMS signed by $REELBOX_GPG_KEY"
}

log "building commit $commit with SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"
build_linux
build_windows
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$work/linux/CMakeCache.txt")
release_version=$version
grep -q "^\.TH REELBOX 1 \"[^\"]*\" \"reelbox $version\" " doc/reelbox.1 ||
  die "doc/reelbox.1 is not the manual of version $version (its .TH line): give it the version and today's date"
if [[ $commit == *-dirty ]]; then release_version+="~dirty"; fi
rm -rf "$dist" "$work/stage"
mkdir -p "$dist" "$work/stage/debug/windows"
packages "$work/linux" linux
packages "$work/windows" windows
windows_zip
debian_package
make_tar_xz "$dist/reelbox-$release_version-debug.tar.xz" "$work/stage/debug"
buildinfo >"$dist/reelbox-$release_version-buildinfo.txt"
(cd "$dist" && sha256sum -- *.zip *.deb *.tar.xz *.txt >SHA256SUMS)
sign_sums
log "wrote $dist:"
(cd "$dist" && cat SHA256SUMS) >&2
