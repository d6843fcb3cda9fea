#!/usr/bin/env bash
# Closing while the window thread waits, on a virtual X display, as a person
# meets it: two copies counting in turns, "Ok" pressed in one of them with a
# long limit, and SIGTERM during that wait ends the copy at once (exit status
# 0, no report of the wait), with its farewell in the other copy's trace; and
# a refused third copy, its "Error" box up, ends on SIGTERM.
# Usage: closing_xvfb_test.sh PROGRAM
set -euo pipefail
program="$1"
caption="Лабораторная работа №4"
# Far below the wait's own limit: a copy that ends within it was not held by the wait.
prompt_seconds=5

source "$(dirname "$0")/xvfb_lib.sh"
start_xvfb

# start_copy NAME [ENV...]: a copy with its trace in $work/NAME.trace; its pid in NAME_pid.
start_copy() {
  local name="$1"
  shift
  spawn "$work/$name.log" env LAB4_TEST_TRACE="$work/$name.trace" "$@" "$program"
  printf -v "${name}_pid" '%s' "$spawned_pid"
}
traced() { grep -q -- "$2" "$work/$1.trace" 2>/dev/null; }
# Clicks at client coordinates of a window.
click_in() {
  eval "$(xdotool getwindowgeometry --shell "$1")"
  xdotool mousemove $((X + $2)) $((Y + $3)) click 1
}

start_copy first
wait_for 30 traced first "^[0-9]* window " || fail "the first copy did not start"
wait_for 30 find_window_of "$first_pid" "$caption" || fail "no window of the first copy"
first_window="$found_window"
start_copy second
wait_for 30 traced second "panel on" || fail "the second copy did not pair"
wait_for 30 find_window_of "$second_pid" "$caption" || fail "no window of the second copy"
second_window="$found_window"
xdotool windowmove "$second_window" 640 232
wait_for 20 traced first "panel on" || fail "the first copy's panel did not turn on"

# "Start" in the first copy; then both count in turns.
click_in "$first_window" 128 300
wait_for 30 traced first "display 1$" || fail "the first copy does not count"
wait_for 30 traced second "display 1$" || fail "the second copy does not count"

# The test's own long-lived process chosen in the second copy's list, a
# long limit in its edit field, then "Ok": it waits for that process.
start_waited_process
click_in "$second_window" 281 42  # "Обновить": the list shows the new process
choose_waited_process "$second_window" "$second_pid"
click_in "$second_window" 150 85
xdotool key ctrl+a type 60000
click_in "$second_window" 168 116
wait_for 20 traced second "waiting 60000" || fail "the second copy did not begin to wait"
sleep 0.5  # the wait is under way; nothing below depends on this pause

kill -TERM "$second_pid"
sent_ms="$(now_ms)"
wait_for "$prompt_seconds" ended "$second_pid" || fail "SIGTERM during the wait did not end the copy promptly"
ended_ms="$(now_ms)"
status=0
wait "$second_pid" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM during the wait"
echo "SIGTERM to exit during a wait: $((ended_ms - sent_ms)) ms"
! traced second "^[0-9]* message " || fail "the ended wait was reported: $(grep message "$work/second.trace")"
wait_for 20 traced first "panel off" || fail "the farewell did not reach the first copy"

# Pair again, then a third copy without the trace hook, so that its box
# stays up as it would for a person.
start_copy again
wait_for 30 traced again "panel on" || fail "a new second copy did not pair"
spawn "$work/third.log" "$program"
third_pid=$spawned_pid
wait_for 30 find_window_of "$third_pid" "Error" || fail "the third copy shows no refusal box"
find_window_of "$third_pid" "$caption" && fail "the refused copy shows a main window"
kill -TERM "$third_pid"
wait_for "$prompt_seconds" ended "$third_pid" || fail "SIGTERM did not end the refused copy with its box up"
status=0
wait "$third_pid" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status of the refused copy"
echo "ok"
