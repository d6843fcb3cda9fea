#!/usr/bin/env bash
# The real window on a virtual X display: found by its caption, client area
# 337 x 331 at 226, 232, a screenshot of the screen saved, and SIGTERM ends
# the program through its message loop (exit status 0).
# Usage: window_xvfb_test.sh PROGRAM SCREENSHOT
set -euo pipefail
program="$1"
shot="$2"
caption="Лабораторная работа №4"

work="$(mktemp -d)"
xvfb_pid=""
program_pid=""
cleanup() {
  [ -n "$program_pid" ] && kill -KILL "$program_pid" 2>/dev/null && wait "$program_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill -TERM "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Polls a command until it succeeds or `seconds` pass.
wait_for() {
  local seconds="$1"
  shift
  local end=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.05
  done
}

# A runtime directory and mutex names of this test alone: no other copy of
# the program pairs with this one.
mkdir -m 0700 "$work/run"
export XDG_RUNTIME_DIR="$work/run"
export LAB4_TEST_NAMESPACE="xvfb-$$"
unset LAB4_TEST_TRACE QT_QPA_PLATFORM WAYLAND_DISPLAY
# Under AddressSanitizer: what the X11 platform's libraries keep is not a leak of ours.
export LSAN_OPTIONS="suppressions=$(dirname "$0")/window_xvfb_lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# Xvfb picks a free display and writes its number to descriptor 3.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
wait_for 20 grep -q '[0-9]' "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(tr -dc '0-9' <"$work/display")"

"$program" &
program_pid=$!
find_window() { window="$(xdotool search --name "$caption" 2>/dev/null | head -n 1)" && [ -n "$window" ]; }
wait_for 30 find_window || fail "no window captioned $caption"

eval "$(xdotool getwindowgeometry --shell "$window")"
[ "$WIDTH" = 337 ] && [ "$HEIGHT" = 331 ] || fail "client size ${WIDTH}x${HEIGHT}, not 337x331"
# No window manager runs, so the window stands where the program put it.
[ "$X" = 226 ] && [ "$Y" = 232 ] || fail "window at $X,$Y, not 226,232"

# Mapped is not yet drawn: wait until the window's pixels are not all one colour.
drawn() { [ "$(import -window "$window" -format '%k' info:- 2>/dev/null || echo 1)" -gt 1 ]; }
wait_for 20 drawn || fail "the window was never drawn"
import -window root "$shot"
echo "screenshot: $shot"

# Ended: gone, or a zombie that this script has not reaped yet.
ended() {
  local state
  state="$(sed 's/.*) //' "/proc/$program_pid/stat" 2>/dev/null | cut -c1)"
  [ -z "$state" ] || [ "$state" = Z ]
}
kill -TERM "$program_pid"
status=0
wait_for 20 ended || fail "SIGTERM did not end the program"
wait "$program_pid" || status=$?
program_pid=""
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
echo "ok"
