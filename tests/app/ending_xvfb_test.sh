#!/usr/bin/env bash
# Every way a copy ends, at every moment, on a virtual X display: a table of
# (moment x way). Each row starts a fresh pair, brings the copy that is to
# end to the moment, ends it the way, and checks that it ended promptly with
# the expected status, that the other copy's panel went off, and that
# nothing of the ended copy stays in the runtime directory.
#
# Moments: idle, counting, during an "Ok" wait, with the wait's report box
# up (the window's close button then waits for the box, as with any modal
# dialog: the row answers the box by hand and closes again). Ways: SIGTERM, the close button (WM_DELETE_WINDOW, what a window
# manager's button sends), the window destroyed from outside (xdotool
# windowclose), the X connection lost (xdotool windowkill).
# Usage: ending_xvfb_test.sh PROGRAM [MOMENT...]
set -euo pipefail
program="$1"
shift
moments=("${@:-idle counting waiting box}")
read -r -a moments <<<"${moments[*]}"
ways=(${LAB4_WAYS:-sigterm close destroyed xlost})
caption="Лабораторная работа №4"
here="$(cd "$(dirname "$0")" && pwd)"
# Far above the second a close takes (bench/closing.py holds that figure).
prompt_seconds=5

source "$here/xvfb_lib.sh"
start_xvfb

traced() { grep -q -- "$2" "$work/$1.trace" 2>/dev/null; }
click_in() {
  eval "$(xdotool getwindowgeometry --shell "$1")"
  xdotool mousemove $((X + $2)) $((Y + $3)) click 1
}
row_fail() {
  echo "FAIL [$moment x $way]: $*" >&2
  for f in "$work"/*.log; do [ -s "$f" ] && sed "s|^|$(basename "$f" .log): |" "$f" >&2; done
  tail -n 8 "$work/survivor.trace" 2>/dev/null | sed 's/^/survivor trace: /' >&2
  tail -n 8 "$work/ending.trace" 2>/dev/null | sed 's/^/ending trace: /' >&2
  exit 1
}
# The entries of the runtime directory, one a line.
entries() { ls -A "$XDG_RUNTIME_DIR/qarn-lab4" 2>/dev/null; }

run_row() {
  local moment="$1" way="$2"
  rm -f "$work"/*.trace "$work"/*.log
  # The survivor runs with the trace hook; the copy that ends too, unless
  # its box must stay up as a person meets it.
  env LAB4_TEST_TRACE="$work/survivor.trace" "$program" >"$work/survivor.log" 2>&1 &
  local survivor=$!
  started_pids+=("$survivor")
  wait_for 30 find_window_of "$survivor" "$caption" || row_fail "no window of the first copy"
  local survivor_window="$found_window"
  xdotool windowmove "$survivor_window" 640 232
  local hook=("LAB4_TEST_TRACE=$work/ending.trace")
  [ "$moment" = box ] && hook=()
  env "${hook[@]}" "$program" >"$work/ending.log" 2>&1 &
  local ending=$!
  started_pids+=("$ending")
  wait_for 30 find_window_of "$ending" "$caption" || row_fail "no window of the second copy"
  local window="$found_window"
  wait_for 30 traced survivor "panel on" || row_fail "the copies did not pair"
  # The greeting has reached the first copy once the second's panel is on
  # (the box row has no trace of that copy, and presses no Start).
  if [ "$moment" != box ]; then
    wait_for 30 traced ending "panel on" || row_fail "the second copy did not greet the first"
  fi

  case "$moment" in
    idle) ;;
    counting)
      click_in "$survivor_window" 128 300
      wait_for 30 traced ending "display 1$" || row_fail "the copy does not count"
      ;;
    waiting)
      click_in "$window" 150 85
      xdotool key ctrl+a type 60000
      click_in "$window" 168 116
      wait_for 20 traced ending "waiting 60000" || row_fail "the copy did not begin to wait"
      ;;
    box)
      # A limit of 1 ms: the first process of the list outlives it, and the
      # report box comes up.
      click_in "$window" 150 85
      xdotool key ctrl+a type 1
      click_in "$window" 168 116
      report_box() { xdotool search --all --onlyvisible --pid "$ending" --name '^qarn-lab4$' >/dev/null 2>&1; }
      wait_for 30 report_box || row_fail "no report box"
      ;;
  esac

  local since_ms
  since_ms="$(now_ms)"
  case "$way" in
    sigterm) kill -TERM "$ending" ;;
    close)
      python3 "$here/x_close_window.py" "$window"
      if [ "$moment" = box ]; then
        # The report box is modal to the window: as with any modal dialog,
        # the window's close button does nothing until the box is answered.
        answer_box() {
          xdotool windowfocus --sync "$(xdotool search --all --onlyvisible --pid "$ending" --name '^qarn-lab4$' | head -n 1)" key Return 2>/dev/null || true
          ! report_box
        }
        wait_for 20 answer_box || row_fail "the report box could not be answered"
        since_ms="$(now_ms)"
        python3 "$here/x_close_window.py" "$window"
      fi
      ;;
    destroyed) xdotool windowclose "$window" ;;
    xlost) xdotool windowkill "$window" ;;
  esac
  wait_for "$prompt_seconds" ended "$ending" || row_fail "the copy did not end within ${prompt_seconds} s"
  local ended_ms status=0
  ended_ms="$(now_ms)"
  wait "$ending" || status=$?
  local expected=0
  [ "$way" = xlost ] && expected=1
  [ "$status" -eq "$expected" ] || row_fail "exit status $status, not $expected"
  wait_for 20 traced survivor "panel off" || row_fail "the other copy's panel did not go off"
  # Left: the survivor's own socket, nothing else.
  only_survivor() { [ "$(entries | wc -l)" -eq 1 ]; }
  wait_for 20 only_survivor || row_fail "left in the runtime directory: $(entries | tr '\n' ' ')"
  printf '%-9s %-9s ended in %4d ms, status %d\n' "$moment" "$way" $((ended_ms - since_ms)) "$status"

  kill -TERM "$survivor"
  wait_for "$prompt_seconds" ended "$survivor" || row_fail "the survivor did not end"
  wait "$survivor" || true
  no_entries() { [ -z "$(entries)" ]; }
  wait_for 20 no_entries || row_fail "left after both ended: $(entries | tr '\n' ' ')"
}

for moment in "${moments[@]}"; do
  for way in "${ways[@]}"; do
    run_row "$moment" "$way"
  done
done

# The X server itself ends while the pair counts: both copies end through
# their one end, and neither leaves anything behind.
moment=counting way=server-ends
rm -f "$work"/*.trace "$work"/*.log
env LAB4_TEST_TRACE="$work/survivor.trace" "$program" >"$work/survivor.log" 2>&1 &
first=$!
started_pids+=("$first")
wait_for 30 find_window_of "$first" "$caption" || row_fail "no window of the first copy"
first_window="$found_window"
env LAB4_TEST_TRACE="$work/ending.trace" "$program" >"$work/ending.log" 2>&1 &
second=$!
started_pids+=("$second")
wait_for 30 traced survivor "panel on" || row_fail "the copies did not pair"
wait_for 30 traced ending "panel on" || row_fail "the second copy did not greet the first"
click_in "$first_window" 128 300
wait_for 30 traced ending "display 1$" || row_fail "the second copy does not count"
kill -TERM "$xvfb_pid"
wait "$xvfb_pid" 2>/dev/null || true
xvfb_pid=""
for pid in "$first" "$second"; do
  wait_for "$prompt_seconds" ended "$pid" || row_fail "a copy did not end when the X server did"
  status=0
  wait "$pid" || status=$?
  [ "$status" -eq 1 ] || row_fail "exit status $status, not 1"
done
no_entries() { [ -z "$(entries)" ]; }
wait_for 20 no_entries || row_fail "left after both ended: $(entries | tr '\n' ' ')"
echo "X server ended while counting: both copies ended, nothing left"
echo "ok"
