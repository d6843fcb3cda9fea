#!/usr/bin/env bash
# Started where no window can be shown. With no display named (neither
# DISPLAY nor WAYLAND_DISPLAY, no platform chosen) the program says so in
# one line and ends with status 1. On a platform that shows nothing
# (offscreen, minimal) each box is written to stderr and answered, so a
# refused third copy ends instead of waiting for ever on a box nobody sees.
# Usage: no_display_test.sh PROGRAM
set -uo pipefail
program="$1"
failures=0
work="$(mktemp -d)"
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 0700 "$work/run"
export XDG_RUNTIME_DIR="$work/run" LAB4_TEST_NAMESPACE="no-display-$$"
unset LAB4_TEST_TRACE
[ "$(locale charmap 2>/dev/null)" = UTF-8 ] || export LC_ALL=C.UTF-8

complain() {
  echo "FAIL: $1 gave status $2 and stderr:"
  sed 's/^/  /' "$work/err"
  failures=$((failures + 1))
}

# no_display DESCRIPTION ENV-ARGUMENTS... -- PROGRAM-ARGUMENTS...
no_display() {
  local what="$1"
  shift
  local vars=()
  while [ "$1" != -- ]; do vars+=("$1"); shift; done
  shift
  env -u DISPLAY -u WAYLAND_DISPLAY -u WAYLAND_SOCKET -u QT_QPA_PLATFORM "${vars[@]}" \
    timeout 20 "$program" "$@" >"$work/out" 2>"$work/err" </dev/null
  local status=$?
  if [ "$status" -ne 1 ] || [ "$(cat "$work/err")" != "qarn-lab4: no display: set DISPLAY or WAYLAND_DISPLAY" ] ||
     [ -s "$work/out" ]; then
    complain "$what" "$status"
  fi
}

no_display "nothing set" --
no_display "DISPLAY and WAYLAND_DISPLAY empty" DISPLAY= WAYLAND_DISPLAY= --
no_display "QT_QPA_PLATFORM empty" QT_QPA_PLATFORM= --
no_display "only Qt's other options" -- -style Fusion

# Two copies on the offscreen platform pair; a third, on each platform that
# shows nothing, is refused: its box on stderr, its end within the limit.
for copy in 1 2; do
  QT_QPA_PLATFORM=offscreen "$program" >/dev/null 2>"$work/copy$copy.err" </dev/null &
  started+=($!)
  # The copy is admitted once its window is published in the runtime directory.
  end=$((SECONDS + 30))
  until [ "$(find "$work/run" -type s 2>/dev/null | wc -l)" -ge "$copy" ]; do
    [ "$SECONDS" -lt "$end" ] || { echo "FAIL: copy $copy did not start: $(cat "$work/copy$copy.err")"; exit 1; }
    sleep 0.05
  done
done
for platform in offscreen minimal; do
  QT_QPA_PLATFORM="$platform" timeout 30 "$program" >"$work/out" 2>"$work/err" </dev/null
  status=$?
  if [ "$status" -ne 0 ] || ! grep -q "^qarn-lab4: Error: You can't run more copy of programm$" "$work/err"; then
    complain "a third copy on $platform" "$status"
  fi
done

[ "$failures" -eq 0 ] || exit 1
echo "ok"
