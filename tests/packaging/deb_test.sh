#!/usr/bin/env bash
# The Debian package of the build tree: `cpack -G DEB` makes it; it holds the
# program, its manual page, desktop entry, metainfo, icons and copyright
# under /usr and nothing elsewhere; it names its run-time dependencies; and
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

depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
for dependency in libc6 libqt6widgets6 libqt6gui6 libqt6core6 qt6-qpa-plugins fonts-liberation; do
  grep -qE "(^|, )$dependency( |,|$)" <<<"$depends" || fail "Depends does not name $dependency"
done

root="$out/unpacked"
dpkg-deb -x "$deb" "$root"
said="$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/usr/bin/qarn-lab4" --version)" || fail "the unpacked program failed"
[ "$said" = "qarn-lab4 $version" ] || fail "the unpacked program printed '$said', not 'qarn-lab4 $version'"
zcat "$root/usr/share/man/man1/qarn-lab4.1.gz" | grep -q '^\.TH QARN-LAB4 1' || fail "the manual page is not one"
echo "ok"
