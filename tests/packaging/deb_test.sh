#!/usr/bin/env bash
# The Debian package of the build tree: `cpack -G DEB` makes it; it holds the
# program, its manual page, desktop entry, metainfo, icons and copyright
# under /usr and nothing elsewhere; it depends on the package of each library
# the program links, whatever this release calls it, and on what the program
# loads at run time; and
# the program unpacked from it (dpkg-deb -x into a scratch directory, so
# that the machine's own /usr is left alone) prints its version.
# The package stays in OUT_DIR for the lintian check.
# Usage: deb_test.sh CPACK BUILD_DIR OUT_DIR VERSION
set -euo pipefail
cpack="$1" build="$2" out="$3" version="$4"

fail() { echo "FAIL: $*"; exit 1; }
command -v dpkg-shlibdeps >/dev/null || fail "no dpkg-shlibdeps (dpkg-dev), which cpack needs for the dependencies"

rm -rf "$out"
mkdir -p "$out"
(cd "$build" && "$cpack" -G DEB -B "$out") >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; fail "cpack -G DEB failed"; }
shopt -s nullglob
debs=("$out"/qarn-lab4_"$version"_*.deb)
[ ${#debs[@]} -eq 1 ] || fail "cpack made ${#debs[@]} packages named qarn-lab4_${version}_*.deb in $out"
deb="${debs[0]}"
echo "package: $deb"

contents="$(dpkg-deb -c "$deb" | awk '{print $NF}')"
for path in usr/bin/qarn-lab4 usr/share/man/man1/qarn-lab4.1.gz \
            usr/share/applications/io.github.qarn.lab4.desktop \
            usr/share/metainfo/io.github.qarn.lab4.metainfo.xml \
            usr/share/icons/hicolor/scalable/apps/io.github.qarn.lab4.svg \
            usr/share/icons/hicolor/{48x48,64x64,128x128,256x256}/apps/io.github.qarn.lab4.png \
            usr/share/doc/qarn-lab4/copyright usr/share/doc/qarn-lab4/changelog.gz; do
  grep -qx "./$path" <<<"$contents" || fail "the package lacks /$path"
done
outside="$(grep -v '^\./usr/' <<<"$contents" | grep -vx '\./' || true)"
[ -z "$outside" ] || fail "the package puts files outside /usr: $outside"

root="$out/unpacked"
dpkg-deb -x "$deb" "$root"

# Each library the program links, by the package that holds it on this
# release (libqt6core6 on Debian 12 is libqt6core6t64 on Debian 13), and
# what it loads at run time, which no link names.
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
# Whether Depends names package $1 (each entry: a name, then a version or
# alternatives); compared as text, since names hold "+" and ".".
names() { sed 's/, */\n/g' <<<"$depends" | awk -v p="$1" '$1 == p { found = 1 } END { exit !found }'; }
# The package that holds a library file, also where /lib is /usr/lib and
# dpkg knows the file under the other name.
owner_of() {
  local path="$1" candidate
  for candidate in "$path" "$(realpath "$path")" "${path#/usr}" "/usr${path#/usr}"; do
    dpkg-query -S "$candidate" 2>/dev/null | head -n 1 | cut -d: -f1 && return 0
  done
  return 1
}
program="$root/usr/bin/qarn-lab4"
linked="$(objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }')"
[ -n "$linked" ] || fail "objdump found no library that $program links"
resolved="$(ldd "$program")"
for soname in $linked; do
  # "libX.so.N => /path (address)", or "/path (address)" for the loader.
  path="$(awk -v s="$soname" '$1 == s && $2 == "=>" { print $3; exit }
                               { n = split($1, part, "/") } n > 1 && part[n] == s { print $1; exit }' <<<"$resolved")"
  [ -n "$path" ] && [ -e "$path" ] || fail "ldd does not find $soname, which the program links"
  package="$(owner_of "$path")" || fail "no package holds $path ($soname)"
  echo "links $soname: $path of $package"
  names "$package" || fail "Depends does not name $package, which holds $soname"
done
for dependency in qt6-qpa-plugins fonts-liberation; do
  names "$dependency" || fail "Depends does not name $dependency"
done

said="$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/qarn-lab4" --version)" || fail "the unpacked program failed"
[ "$said" = "qarn-lab4 $version" ] || fail "the unpacked program printed '$said', not 'qarn-lab4 $version'"
zcat "$root/usr/share/man/man1/qarn-lab4.1.gz" | grep -q '^\.TH QARN-LAB4 1' || fail "the manual page is not one"
echo "ok"
