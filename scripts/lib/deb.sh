# Helpers for building the Debian package. Source this file, then:
#   deb_depends DIR BINARY   prints the Depends field for BINARY, which lies in
#                            DIR/debian/PACKAGE/ beside DIR/debian/control
#   installed_size ROOT      the Installed-Size of the package tree ROOT

# Any error or warning of dpkg-shlibdeps fails: a library it cannot account for
# would otherwise leave a dependency out of the package without a word.
deb_depends() {
  local dir=$1 bin=$2 out err status=0
  err=$(mktemp)
  out=$(cd "$dir" && dpkg-shlibdeps -O -e"$bin" 2>"$err") || status=$?
  if [ "$status" != 0 ] || [ -s "$err" ]; then
    cat "$err" >&2
    rm -f "$err"
    echo "dpkg-shlibdeps could not account for every library of $bin" >&2
    return 1
  fi
  rm -f "$err"
  sed -n 's/^shlibs:Depends=//p' <<<"$out"
}

# Like dpkg-gencontrol: KiB per file rounded up, one per directory.
installed_size() {
  find "$1" -path "$1/DEBIAN" -prune -o \( -type f -printf '%s\n' -o -printf '1024\n' \) |
    awk '{ total += int(($1 + 1023) / 1024) } END { print total }'
}
