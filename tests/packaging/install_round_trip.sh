#!/usr/bin/env bash
# The Debian package installed on this machine with apt (with what it depends
# on), run from /usr/bin, then purged: nothing of it stays. It changes the
# machine's /usr, so it is run only in a machine made for the purpose (see
# scripts/test-in-debian-root), never by ctest.
# Usage: install_round_trip.sh DIR   (the directory holding qarn-lab4_*.deb)
set -euo pipefail
dir="$1"

fail() { echo "FAIL: $*"; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "installing a package needs root"
shopt -s nullglob
debs=("$dir"/qarn-lab4_*.deb)
[ ${#debs[@]} -eq 1 ] || fail "not one package in $dir: ${debs[*]:-none}"
deb="$(realpath "${debs[0]}")"
version="$(dpkg-deb -f "$deb" Version)"
package="$(dpkg-deb -f "$deb" Package)"

export DEBIAN_FRONTEND=noninteractive
apt-get install -y -q --no-install-recommends "$deb" </dev/null || fail "apt-get install $deb failed"
dpkg-query -W -f '${Status}' "$package" | grep -q 'install ok installed' || fail "$package is not installed"
said="$(env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/qarn-lab4 --version)" || fail "/usr/bin/qarn-lab4 --version failed"
[ "$said" = "qarn-lab4 $version" ] || fail "the installed program printed '$said', not 'qarn-lab4 $version'"
echo "installed: $said"
files="$(dpkg-query -L "$package")"

apt-get purge -y -q "$package" </dev/null || fail "apt-get purge $package failed"
if dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q 'installed'; then
  fail "$package is still installed after the purge"
fi
left=""
while IFS= read -r path; do
  if [ -f "$path" ] || [ -L "$path" ]; then left+=" $path"; fi
done <<<"$files"
[ -z "$left" ] || fail "files left after the purge:$left"
echo "purged: no file of $package is left"
echo "ok"
