#!/usr/bin/env bash
# The Timeline window of two counting copies on a virtual X display, read
# as a screen reader reads it: each copy's status line (its accessible name,
# which the test trace writes as "timeline status ..." at every change)
# names the holder of TrobekMutex, the same in both copies, changes at each
# hand-over, and says "abandoned" once the holder is killed with SIGKILL.
# F2 in the dialog closes and opens the window.
# Usage: timeline_xvfb_test.sh PROGRAM [SCREENSHOT.png]
set -euo pipefail
program="$1"
screenshot="${2:-}"
caption="Лабораторная работа №4"

source "$(dirname "$0")/xvfb_lib.sh"
start_xvfb

fail() {
  echo "FAIL: $*" >&2
  for who in first second; do
    [ -f "$work/$who.trace" ] && grep "timeline" "$work/$who.trace" | tail -n 5 | sed "s/^/$who: /" >&2
    [ -f "$work/$who.log" ] && sed "s/^/$who: /" "$work/$who.log" >&2
  done
  exit 1
}
click_in() {
  eval "$(xdotool getwindowgeometry --shell "$1")"
  xdotool mousemove $((X + $2)) $((Y + $3)) click 1
}

start_copy() {  # name, then the dialog's place
  env LAB4_TEST_TRACE="$work/$1.trace" "$program" --timeline >"$work/$1.log" 2>&1 &
  started_pids+=("$!")
  eval "${1}_pid=$!"
  local pid=$!
  wait_for 30 find_window_of "$pid" "$caption" || fail "no window of the $1 copy"
  eval "${1}_window=$found_window"
  xdotool windowmove "$found_window" 0 "$2"
  wait_for 30 find_window_of "$pid" '^Timeline$' || fail "--timeline opened no Timeline window in the $1 copy"
  xdotool windowmove "$found_window" 345 "$2"
}
start_copy first 0
start_copy second 420
wait_for 30 grep -q "panel on" "$work/first.trace" || fail "the copies did not pair"

# F2 in the dialog closes the Timeline, and opens it again.
shown() { grep -c "timeline shown" "$work/second.trace" || true; }
press_f2() { xdotool windowfocus --sync "$second_window" key F2 2>/dev/null || true; }
closed() { grep -q "timeline hidden" "$work/second.trace"; }
opened_again() { [ "$(shown)" -ge 2 ]; }
# One press, then its effect waited for; pressed again only when a press
# had none for seconds (the key went to no window): a press whose effect is
# merely late must not toggle the window back.
press_f2_until() {
  local tries
  for tries in 1 2 3 4; do
    press_f2
    wait_for 5 "$1" && return 0
  done
  return 1
}
press_f2_until closed || fail "F2 did not close the Timeline"
press_f2_until opened_again || fail "F2 did not open the Timeline again"

click_in "$first_window" 128 300   # Start

# The holder of the last status line of copy $1: "first" or "second", and its pid.
holder_of() {
  grep "timeline status" "$work/$1.trace" | tail -n 1 | sed -n 's/.*held by the \(first\|second\) copy (pid \([0-9]*\)).*/\1 \2/p'
}
both_name_one_holder() {
  local a b
  a="$(holder_of first)"
  b="$(holder_of second)"
  [ -n "$a" ] && [ "$a" = "$b" ]
}
wait_for 20 both_name_one_holder || fail "the two copies do not name one holder"
initial="$(holder_of first)"
handed_over() {
  local now
  now="$(holder_of first)"
  [ -n "$now" ] && [ "$now" != "$initial" ] && both_name_one_holder
}
wait_for 20 handed_over || fail "the status line did not change at the hand-over (holder stays $initial)"
grep -q "timeline status TrobekMutex: held by the [a-z]* copy (pid [0-9]*) for [0-9.]* s; the [a-z]* copy (pid [0-9]*) waits" \
  "$work/first.trace" || fail "the status line does not say who waits"

[ -n "$screenshot" ] && import -window root "$screenshot"

# The holder killed: the survivor's status says the mutex is abandoned.
holder="$(holder_of second)"
holder_pid="${holder#* }"
if [ "$holder_pid" = "$first_pid" ]; then survivor=second; else survivor=first; fi
kill -KILL "$holder_pid"
abandoned() { grep -q "timeline status TrobekMutex: abandoned by the ${holder% *} copy (pid $holder_pid), which died holding it" "$work/$survivor.trace"; }
wait_for 20 abandoned || fail "the $survivor copy's status line does not say abandoned after the holder's kill"
[ -n "$screenshot" ] && import -window root "${screenshot%.png}-abandoned.png"
echo "ok"
