#!/usr/bin/env bash
# scripts/run and scripts/test check every package they need before they
# build: a user without root is told the missing packages and the exact
# apt-get line, and nothing is built or installed; root gets them installed
# before the build. A shim of dpkg-query hides the packages of each row;
# shims of cmake, apt-get and sudo record that they were called. The scripts
# run from a copy, as the user nobody when the test runs as root.
# Usage: missing_packages_test.sh SOURCE_DIR
set -euo pipefail
source_dir="$1"

fail() { echo "FAIL: $*"; exit 1; }

place="$(mktemp -d)"
trap 'rm -rf "$place"' EXIT
chmod 755 "$place"
mkdir -p "$place/scripts" "$place/bin" "$place/home"
cp "$source_dir/scripts/run" "$source_dir/scripts/test" "$source_dir/scripts/lib.sh" "$place/scripts/"
chmod 777 "$place/home"
calls="$place/home/calls"

# dpkg-query -W -f=... PACKAGE: installed, unless the row hides it.
cat >"$place/bin/dpkg-query" <<'EOF'
#!/bin/sh
for arg; do package="$arg"; done
if grep -qx -- "$package" "$LAB4_SHIM_HIDDEN"; then
  echo "dpkg-query: no packages found matching $package" >&2
  exit 1
fi
printf 'install ok installed'
EOF
# What must not run before the packages are there, or is recorded when it does.
for tool in cmake apt-get; do
  printf '#!/bin/sh\necho "%s $*" >>"$LAB4_SHIM_CALLS"\nexit 1\n' "$tool" >"$place/bin/$tool"
done
# sudo that needs a password (no terminal here to ask it on).
cat >"$place/bin/sudo" <<'EOF'
#!/bin/sh
[ "$1 $2" = "-n true" ] && exit 1
echo "sudo $*" >>"$LAB4_SHIM_CALLS"
exit 1
EOF
# Root's apt-get succeeds (and records), so that root's run goes on to cmake.
cat >"$place/bin/apt-get-as-root" <<'EOF'
#!/bin/sh
echo "apt-get $*" >>"$LAB4_SHIM_CALLS"
exit 0
EOF
chmod 755 "$place"/bin/*

# run_row USER SCRIPT "HIDDEN PACKAGES" [VAR=VALUE...]: runs the script copy
# with the shims first on PATH; its status in $status, its output in $said.
run_row() {
  local user="$1" script="$2" hidden="$3"
  shift 3
  tr ' ' '\n' <<<"$hidden" >"$place/home/hidden"
  : >"$calls"
  chmod 666 "$calls" "$place/home/hidden"
  local as=()
  if [ "$user" = nobody ] && [ "$(id -u)" -eq 0 ]; then
    as=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
  fi
  status=0
  said="$("${as[@]}" env -i PATH="$place/bin:/usr/bin:/bin" HOME="$place/home" \
    LAB4_SHIM_HIDDEN="$place/home/hidden" LAB4_SHIM_CALLS="$calls" "$@" \
    bash "$place/scripts/$script" </dev/null 2>&1)" || status=$?
}
expect_told() {
  local row="$1" line="$2"
  [ "$status" -ne 0 ] || fail "$row: status 0 with packages missing"
  grep -qF -- "$line" <<<"$said" || fail "$row: not told '$line'; said: $said"
  [ ! -s "$calls" ] || fail "$row: ran before the packages were there: $(cat "$calls")"
  echo "$row: told '$line'"
}

# Root of a user namespace that maps no other user (a rootless container)
# has setpriv but cannot become nobody.
becomes_nobody() { command -v setpriv >/dev/null && setpriv --reuid=65534 --regid=65534 --clear-groups -- true 2>/dev/null; }
if [ "$(id -u)" -ne 0 ] || becomes_nobody; then
  run_row nobody run "xdotool"
  expect_told "run without a display, xdotool missing" \
    "sudo apt-get install --no-install-recommends xdotool"

  run_row nobody test "libgtest-dev xdotool"
  expect_told "test, libgtest-dev and xdotool missing" \
    "sudo apt-get install --no-install-recommends libgtest-dev xdotool"

  # With a display the virtual one's tools are not needed: the build begins.
  run_row nobody run "xdotool" DISPLAY=:99
  grep -q '^cmake ' "$calls" || fail "run with a display: no build with only xdotool missing; said: $said"
  ! grep -q "Missing Debian packages" <<<"$said" || fail "run with a display: asked for xdotool: $said"
  echo "run with a display, xdotool missing: builds"

  # Without sudo: the line to give to su.
  rm "$place/bin/sudo"
  if ! PATH="$place/bin:/usr/bin:/bin" command -v sudo >/dev/null; then
    run_row nobody run "xdotool"
    expect_told "run without sudo, xdotool missing" \
      "su -c 'apt-get install --no-install-recommends xdotool'"
  else
    echo "run without sudo: not tried, this machine has sudo"
  fi
else
  echo "as another user: not tried, root here cannot run as nobody (no setpriv, or uid 65534 is not mapped)"
fi

if [ "$(id -u)" -eq 0 ]; then
  mv "$place/bin/apt-get-as-root" "$place/bin/apt-get"
  run_row root run "xdotool"
  first_call="$(grep -v '^apt-get update' "$calls" | head -n 1)"
  [ "$first_call" = "apt-get install -y -q --no-install-recommends xdotool" ] ||
    fail "root: the first call after the update was '$first_call', not the install of xdotool; calls: $(cat "$calls")"
  grep -q '^cmake ' "$calls" || fail "root: no build after the install; said: $said"
  echo "root, xdotool missing: installed before the build"
fi
echo "ok"
