#!/usr/bin/env bash
# The real window on a virtual X display: found by its caption, client area
# 337 x 331 at 226, 232, a screenshot of the screen saved, and SIGTERM ends
# the program through its message loop (exit status 0).
# Usage: window_xvfb_test.sh PROGRAM SCREENSHOT
set -euo pipefail
program="$1"
shot="$2"
caption="Лабораторная работа №4"

source "$(dirname "$0")/xvfb_lib.sh"
start_xvfb

spawn "$work/copy.log" "$program"
program_pid=$spawned_pid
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

kill -TERM "$program_pid"
status=0
wait_for 20 ended "$program_pid" || fail "SIGTERM did not end the program"
wait "$program_pid" || status=$?
started_pids=()
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
echo "ok"
