#!/usr/bin/env bash
# The command line of the built program, without a display: --help and
# --version print and exit 0; every other argument (a lone "--" too) ends it
# with status 2, no window, and a message naming the argument as typed.
# Usage: command_line_test.sh PROGRAM
set -uo pipefail
program="$1"
failures=0

# expect STATUS FIRST_LINE_OF_OUTPUT ARGUMENTS...: output is stdout for
# status 0, stderr otherwise. No display is given, so a program that wrongly
# starts its window fails to connect instead of showing one.
expect() {
  local status="$1" line="$2"
  shift 2
  local out err got
  out="$(mktemp)" err="$(mktemp)"
  env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb timeout 20 "$program" "$@" >"$out" 2>"$err" </dev/null
  got=$?
  local shown="$out"
  [ "$status" -eq 0 ] || shown="$err"
  if [ "$got" -ne "$status" ] || [ "$(head -n 1 "$shown")" != "$line" ]; then
    echo "FAIL: $program $* gave status $got and:"
    sed 's/^/  /' "$out" "$err"
    echo "  wanted status $status and first line: $line"
    failures=$((failures + 1))
  fi
  if [ "$status" -eq 2 ] && [ "$(sed -n 2p "$err")" != "Try 'qarn-lab4 --help' for more information." ]; then
    echo "FAIL: $program $* does not say how to get help"
    failures=$((failures + 1))
  fi
  rm -f "$out" "$err"
}

version="$(sed -n 's/^project(QarnLab4 VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")"

expect 0 "Usage: qarn-lab4 [--help] [--version] [--trace FILE] [--timeline]" --help
expect 0 "Usage: qarn-lab4 [--help] [--version] [--trace FILE] [--timeline]" -h
expect 0 "Usage: qarn-lab4 [--help] [--version] [--trace FILE] [--timeline]" -help
expect 0 "Usage: qarn-lab4 [--help] [--version] [--trace FILE] [--timeline]" --version --help
expect 0 "qarn-lab4 $version" --version
expect 0 "qarn-lab4 $version" -v
expect 0 "qarn-lab4 $version" -platform offscreen --version
expect 0 "qarn-lab4 $version" --reverse -version
expect 2 "qarn-lab4: unknown option '--bogus'" --bogus
expect 2 "qarn-lab4: unknown option '-bogus'" -bogus
expect 2 "qarn-lab4: unknown option '--bogus=1'" --bogus=1
expect 2 "qarn-lab4: unknown option '-hv'" -hv
expect 2 "qarn-lab4: unexpected argument 'file'" file
expect 2 "qarn-lab4: unexpected argument '--'" --
expect 2 "qarn-lab4: unexpected argument '--'" -- --version
expect 2 "qarn-lab4: unexpected argument '-'" -
expect 2 "qarn-lab4: option '--help' takes no value" --help=yes
expect 2 "qarn-lab4: option '-platform' needs a value" -platform
expect 2 "qarn-lab4: unknown option '--bogus'" --version --bogus
expect 2 "qarn-lab4: option '--trace' needs a value" --trace
expect 2 "qarn-lab4: option '--trace' needs a file name" --trace=
expect 0 "qarn-lab4 $version" --trace /dev/null --version
expect 0 "qarn-lab4 $version" --timeline --version
expect 2 "qarn-lab4: option '--timeline' takes no value" --timeline=yes

[ "$failures" -eq 0 ] || exit 1
echo "ok"
