#!/usr/bin/env bash
# A copy started beside a running one under a low open-file limit, on a
# virtual X display: a table of limits. Below the window's floor the copy
# says so in one line and ends with status 1; below what a pair needs it
# opens its window, says once, in a box and on stderr, that it cannot pair
# and why, and the running copy neither pairs with it nor says anything of
# it; from there up the two pair and count.
# Usage: descriptor_limits_xvfb_test.sh PROGRAM [SANITIZERS] [LIMIT...]
set -euo pipefail
program="$1"
sanitizers="${2:-}"
shift $(($# < 2 ? $# : 2))
limits=("${@:-8 12 16 19 20 24 32 40 47 48 64}")
read -r -a limits <<<"${limits[*]}"
caption="Лабораторная работа №4"
here="$(cd "$(dirname "$0")" && pwd)"
# The program's own figures (src/app/DescriptorRoom.h).
window_floor=20
pairing_floor=48

if [ -n "$sanitizers" ]; then
  echo "SKIP: the sanitizers' runtimes keep descriptors of their own, more than these limits leave ($sanitizers)"
  exit 77
fi

source "$here/xvfb_lib.sh"
start_xvfb

traced() { grep -q -- "$2" "$work/$1.trace" 2>/dev/null; }
count_in() { grep -c -- "$2" "$work/$1" 2>/dev/null || true; }
click_in() {
  eval "$(xdotool getwindowgeometry --shell "$1")"
  xdotool mousemove $((X + $2)) $((Y + $3)) click 1
}

run_row() {
  local limit="$1" first second first_window status=0
  row_fail() {
    echo "FAIL [--nofile=$limit]: $*" >&2
    for f in "$work"/*.log "$work"/*.trace; do [ -s "$f" ] && tail -n 12 "$f" | sed "s|^|$(basename "$f"): |" >&2; done
    exit 1
  }
  rm -f "$work"/*.trace "$work"/*.log
  env LAB4_TEST_TRACE="$work/first.trace" "$program" >"$work/first.log" 2>&1 &
  first=$!
  started_pids+=("$first")
  wait_for 30 find_window_of "$first" "$caption" || row_fail "no window of the first copy"
  first_window="$found_window"
  wait_for 30 traced first "panel off" || row_fail "the first copy did not start"
  env LAB4_TEST_TRACE="$work/second.trace" prlimit --nofile="$limit:$limit" "$program" >"$work/second.log" 2>&1 &
  second=$!
  started_pids+=("$second")

  local outcome
  if [ "$limit" -lt "$window_floor" ]; then
    outcome="not started"
    wait_for 20 ended "$second" || row_fail "neither started nor ended"
    wait "$second" || status=$?
    [ "$status" -eq 1 ] || row_fail "exit status $status, not 1"
    [ "$(count_in second.log "^qarn-lab4: cannot start: the open-file limit is $limit descriptors, and the window needs $window_floor (raise it: ulimit -n)$")" -eq 1 ] ||
      row_fail "not said once why it cannot start"
  elif [ "$limit" -lt "$pairing_floor" ]; then
    outcome="alone"
    local notice="This copy cannot pair with another: its open-file limit is $limit descriptors, and a copy of a pair needs $pairing_floor (raise it: ulimit -n). It runs alone, and other copies do not find it."
    wait_for 30 find_window_of "$second" "$caption" || row_fail "no window of the second copy"
    wait_for 30 traced second "message Warning|$notice" || row_fail "no box that says why it cannot pair"
    [ "$(count_in second.trace "message ")" -eq 1 ] || row_fail "more than the one box"
    [ "$(count_in second.log "^qarn-lab4: $notice$")" -eq 1 ] || row_fail "not said once on stderr"
    [ "$(count_in second.log "^qarn-lab4: ")" -le 2 ] || row_fail "more said on stderr than the limit"
    traced second "panel on" && row_fail "the second copy paired"
    traced first "panel on" && row_fail "the first copy paired"
    traced first "message " && row_fail "the first copy showed a box"
    kill -TERM "$second"
    wait_for 5 ended "$second" || row_fail "did not end within 5 s of SIGTERM"
    wait "$second" || status=$?
    [ "$status" -eq 0 ] || row_fail "exit status $status, not 0"
  else
    outcome="paired"
    wait_for 30 traced second "panel on" || row_fail "the copies did not pair"
    wait_for 30 traced first "panel on" || row_fail "the first copy did not learn of the second"
    click_in "$first_window" 128 300  # Start
    wait_for 30 traced second "display 1$" || row_fail "the second copy does not count"
    wait_for 30 traced first "display 402$" || row_fail "the turn did not pass back to the first copy"
    traced second "message " && row_fail "the second copy showed a box"
    traced first "message " && row_fail "the first copy showed a box"
    # The catalogue keeps fewer process handles at such a limit, and says so.
    grep -v "processes run, but the open-file limit" "$work/second.log" | grep -q "Too many open files" &&
      row_fail "it ran out of descriptors"
    kill -TERM "$second"
    wait_for 5 ended "$second" || row_fail "did not end within 5 s of SIGTERM"
    wait "$second" || status=$?
    [ "$status" -eq 0 ] || row_fail "exit status $status, not 0"
  fi
  kill -TERM "$first"
  wait_for 5 ended "$first" || row_fail "the first copy did not end"
  wait "$first" || row_fail "the first copy ended with a failure"
  printf -- '--nofile=%-4s %s\n' "$limit" "$outcome"
}

for limit in "${limits[@]}"; do run_row "$limit"; done
echo "ok"
