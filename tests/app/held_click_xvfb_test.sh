#!/usr/bin/env bash
# A click on "Stop" given while "Ok" waits, on a virtual X display as a person
# gives it: it is held back while the wait runs and while the wait's report
# box is up, and acts once the box is answered: the worker of the copy ends.
# The copy runs without the trace hook, so that its report box is real.
# Usage: held_click_xvfb_test.sh PROGRAM
set -euo pipefail
program="$1"
caption="Лабораторная работа №4"

source "$(dirname "$0")/xvfb_lib.sh"
start_xvfb

# Threads that carry the program's own name: the main thread and a worker
# (Qt names its threads, the OS layer's do not rename theirs).
threads_of() { cat /proc/"$1"/task/*/comm 2>/dev/null | grep -cx "$(basename "$program" | cut -c1-15)" || true; }
# On a failure, say what the copy was doing: its threads and what the copies printed.
fail() {
  echo "FAIL: $*" >&2
  if [ -n "${copy_pid:-}" ]; then
    echo "threads of the copy: $(cat /proc/"$copy_pid"/task/*/comm 2>/dev/null | tr '\n' ' ')" >&2
  fi
  report_copies >&2
  report_server >&2
  [ -f "$work/peer.trace" ] && tail -n 5 "$work/peer.trace" | sed 's/^/peer trace: /' >&2
  exit 1
}
click_in() {
  eval "$(xdotool getwindowgeometry --shell "$1")"
  xdotool mousemove $((X + $2)) $((Y + $3)) click 1
}

# A peer with the trace hook, so that the copy can start its worker.
spawn "$work/peer.log" env LAB4_TEST_TRACE="$work/peer.trace" "$program"
peer_pid=$spawned_pid
wait_for 30 find_window_of "$peer_pid" "$caption" || fail "no window of the peer"
xdotool windowmove "$found_window" 640 232
spawn "$work/copy.log" "$program"
copy_pid=$spawned_pid
wait_for 30 find_window_of "$copy_pid" "$caption" || fail "no window of the copy"
window="$found_window"
wait_for 30 grep -q "panel on" "$work/peer.trace" || fail "the copies did not pair"

idle_threads="$(threads_of "$copy_pid")"
click_in "$window" 128 300   # Start
counting_threads=$((idle_threads + 1))
has_worker() { [ "$(threads_of "$copy_pid")" -ge "$counting_threads" ]; }
wait_for 20 has_worker || fail "Start made no worker"

# "Ok" with a limit of 1.5 s, then "Stop" during the wait.
click_in "$window" 150 85
xdotool key ctrl+a type 1500
click_in "$window" 168 116
click_in "$window" 208 300

# The report box comes after the wait; the worker still runs while it is up.
report_box() { found_window="$(xdotool search --all --onlyvisible --pid "$copy_pid" --name '^qarn-lab4$' 2>/dev/null | head -n 1)"; [ -n "$found_window" ]; }
wait_for 30 report_box || fail "no report box after the wait"
has_worker || fail "Stop acted while the report box was up"
box="$found_window"
# Its only button, OK, is the focused default: Return answers it. Without a
# window manager the focus may not take at once; press again until it does.
answer_box() {
  xdotool windowfocus --sync "$box" key Return 2>/dev/null || true
  ! report_box
}
wait_for 20 answer_box || fail "the report box could not be answered"
no_worker() { [ "$(threads_of "$copy_pid")" -lt "$counting_threads" ]; }
wait_for 20 no_worker || fail "the click on Stop given during the wait never acted"
echo "ok"
