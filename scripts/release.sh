#!/usr/bin/env bash
# Builds the release into dist/ (or $REELBOX_DIST):
#   reelbox-VERSION-windows-x86_64.zip   reelbox.exe (stripped), README.txt,
#                                        LICENSE.txt, THIRD-PARTY-NOTICES.txt
#   reelbox_VERSION_amd64.deb            /usr/bin/reelbox, man page, copyright
#   reelbox-VERSION-debug.tar.xz         the debug information of both programs
#   SHA256SUMS
# The same sources give the same bytes in any folder and at any time: the time
# stamps come from SOURCE_DATE_EPOCH (default: the last commit), build paths are
# mapped away, and archives list their members sorted, with fixed owners.
# With REELBOX_SIGN_CERT (a PKCS#12 file) and REELBOX_SIGN_PASSWORD set,
# reelbox.exe is signed with osslsigncode before it is zipped.
# REELBOX_MAINTAINER names the Debian package's maintainer ("Name <address>").
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --release

src=$PWD
dist=${REELBOX_DIST:-$src/dist}
work=$src/build-release
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
fi
# Release builds compile every file afresh: a shared compiler cache could hand
# back objects built from other paths or flags.
export SOURCE_DATE_EPOCH CCACHE_DISABLE=1 TZ=UTC LC_ALL=C.UTF-8
umask 022
jobs=$(nproc)

log() { echo "release: $*" >&2; }

# Only the program: tests, fuzz replays and benchmarks stay out of release builds.
configure_and_build() {
  local dir=$1
  shift
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" --target reelbox
}

# Debian's hardening flags (they also map the build folder away); the link
# keeps a build id so that the separate debug file can be found by it.
build_linux() {
  local cxxflags ldflags
  cxxflags="$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS) $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS) -ffile-prefix-map=$src=."
  ldflags="$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS) -Wl,--build-id=sha1"
  configure_and_build "$work/linux" "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags"
}

# PE files carry a link time stamp unless told not to.
build_windows() {
  configure_and_build "$work/windows" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" \
    "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$src=." \
    "-DCMAKE_EXE_LINKER_FLAGS=-Wl,--no-insert-timestamp"
}

# split_debug OBJCOPY STRIP IN OUT DEBUG: OUT is IN without debug information and
# points to DEBUG, which holds it.
split_debug() {
  local objcopy=$1 strip=$2 in=$3 out=$4 debug=$5
  "$objcopy" --only-keep-debug "$in" "$debug"
  "$strip" --strip-unneeded --remove-section=.comment -o "$out" "$in"
  (cd "$(dirname "$debug")" && "$objcopy" --add-gnu-debuglink="$(basename "$debug")" "$out")
}

sign_exe() {
  local exe=$1
  if [ -z "${REELBOX_SIGN_CERT:-}" ]; then
    log "no REELBOX_SIGN_CERT given: reelbox.exe is NOT signed"
    return
  fi
  if [ -z "${REELBOX_SIGN_PASSWORD+set}" ]; then
    log "REELBOX_SIGN_CERT is set but REELBOX_SIGN_PASSWORD is not"
    exit 1
  fi
  local timestamp=()
  if [ -n "${REELBOX_SIGN_TIMESTAMP_URL:-}" ]; then timestamp=(-ts "$REELBOX_SIGN_TIMESTAMP_URL"); fi
  # The password goes through a pipe, never on a command line that ps can show.
  osslsigncode sign -pkcs12 "$REELBOX_SIGN_CERT" -readpass <(printf '%s' "$REELBOX_SIGN_PASSWORD") \
    -h sha256 -n reelbox "${timestamp[@]}" -in "$exe" -out "$exe.signed" >/dev/null
  mv "$exe.signed" "$exe"
  log "reelbox.exe signed with $(basename "$REELBOX_SIGN_CERT")"
}

# Windows readers expect CRLF line ends in plain text files.
crlf() { sed 's/\r*$/\r/' "$1" >"$2"; }

# The licence texts of everything linked into reelbox.exe, from the Debian
# packages that provided it.
third_party_notices() {
  local entry name pkg
  echo "reelbox.exe contains code from the libraries below. Each section is the"
  echo "copyright and licence statement of the Debian package the code came from."
  for entry in \
    "GCC runtime libraries (libstdc++, libgcc):g++-mingw-w64-x86-64-posix" \
    "mingw-w64 runtime and winpthreads:mingw-w64-x86-64-dev" \
    "zlib:libz-mingw-w64-dev" \
    "Boost (Asio, Beast):libboost1.74-dev" \
    "JSON for Modern C++ (nlohmann-json):nlohmann-json3-dev" \
    "{fmt}:libfmt-dev"; do
    name=${entry%%:*} pkg=${entry##*:}
    printf '\n\n==== %s (Debian package %s %s) ====\n\n' "$name" "$pkg" "$(dpkg-query -W -f='${Version}' "$pkg")"
    if [ "$pkg" = libboost1.74-dev ]; then
      # Its copyright file lists every file of all of Boost (2 MB); the parts
      # used here are under the Boost Software License alone.
      python3 scripts/lib/dep5_license.py /usr/share/doc/$pkg/copyright BSL-1.0
    else
      cat "/usr/share/doc/$pkg/copyright"
    fi
  done
}

# make_zip ZIP DIR: members sorted, each with the same time and attributes.
make_zip() {
  python3 - "$1" "$2" <<'EOF'
import os, sys, time, zipfile
out, root = sys.argv[1:]
# ZIP times start in 1980.
stamp = time.gmtime(max(int(os.environ["SOURCE_DATE_EPOCH"]), 315532800))[:6]
with zipfile.ZipFile(out, "w") as z:
    for name in sorted(os.listdir(root)):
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
  rm -rf "$stage" && mkdir -p "$stage/zip"
  split_debug x86_64-w64-mingw32-objcopy x86_64-w64-mingw32-strip \
    "$work/windows/reelbox.exe" "$stage/zip/reelbox.exe" "$work/stage/debug/windows/reelbox.exe.debug"
  sign_exe "$stage/zip/reelbox.exe"
  sed "s/@VERSION@/$version/g" packaging/windows/README.txt >"$stage/readme.txt"
  crlf "$stage/readme.txt" "$stage/zip/README.txt"
  crlf LICENSE "$stage/zip/LICENSE.txt"
  third_party_notices >"$stage/notices.txt"
  crlf "$stage/notices.txt" "$stage/zip/THIRD-PARTY-NOTICES.txt"
  make_zip "$dist/reelbox-$version-windows-x86_64.zip" "$stage/zip"
}

# dpkg-shlibdeps wants a debian/control beside it.
deb_depends() {
  local bin=$1 dir=$work/stage/shlibdeps
  rm -rf "$dir" && mkdir -p "$dir/debian"
  printf 'Source: reelbox\n\nPackage: reelbox\nArchitecture: amd64\n' >"$dir/debian/control"
  (cd "$dir" && dpkg-shlibdeps -O -e"$bin" 2>/dev/null) | sed -n 's/^shlibs:Depends=//p'
}

# Like dpkg-gencontrol: KiB per file rounded up, one per directory.
installed_size() {
  find "$1" -path "$1/DEBIAN" -prune -o \( -type f -printf '%s\n' -o -printf '1024\n' \) |
    awk '{ total += int(($1 + 1023) / 1024) } END { print total }'
}

debian_package() {
  local root=$work/stage/deb maintainer=${REELBOX_MAINTAINER:-reelbox developers <reelbox@users.noreply.github.com>}
  rm -rf "$root"
  install -d "$root/DEBIAN" "$root/usr/bin" "$root/usr/share/doc/reelbox" "$root/usr/share/man/man1"
  split_debug objcopy strip "$work/linux/reelbox" "$root/usr/bin/reelbox" "$work/stage/debug/linux/reelbox.debug"
  chmod 0755 "$root/usr/bin/reelbox"
  install -m 0644 packaging/debian/copyright "$root/usr/share/doc/reelbox/copyright"
  gzip -9n <doc/reelbox.1 >"$root/usr/share/man/man1/reelbox.1.gz"
  {
    printf 'reelbox (%s) unstable; urgency=medium\n\n  * Release %s.\n\n' "$version" "$version"
    printf ' -- %s  %s\n' "$maintainer" "$(date -u -R -d "@$SOURCE_DATE_EPOCH")"
  } | gzip -9n >"$root/usr/share/doc/reelbox/changelog.gz"
  chmod 0644 "$root"/usr/share/doc/reelbox/* "$root/usr/share/man/man1/reelbox.1.gz"
  cat >"$root/DEBIAN/control" <<EOF
Package: reelbox
Version: $version
Architecture: amd64
Maintainer: $maintainer
Installed-Size: $(installed_size "$root")
Depends: $(deb_depends "$root/usr/bin/reelbox")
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
  dpkg-deb --root-owner-group --threads-max=1 -Zxz --build "$root" "$dist/reelbox_${version}_amd64.deb" >/dev/null
}

log "building with SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"
build_linux
build_windows
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$work/linux/CMakeCache.txt")
rm -rf "$dist" "$work/stage"
mkdir -p "$dist" "$work/stage/debug/windows" "$work/stage/debug/linux"
windows_zip
debian_package
make_tar_xz "$dist/reelbox-$version-debug.tar.xz" "$work/stage/debug"
(cd "$dist" && sha256sum -- *.zip *.deb *.tar.xz >SHA256SUMS)
log "wrote $dist:"
(cd "$dist" && cat SHA256SUMS) >&2
