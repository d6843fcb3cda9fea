#!/usr/bin/env bash
# Every way a copy ends, at every moment, on a virtual X display: a table of
# (moment x way). Each row starts a fresh pair, brings the copy that is to
# end to the moment, ends it the way, and checks that it ended promptly with
# the expected status, that the other copy's panel went off, and that
# nothing of the ended copy stays in the runtime directory.
#
# Moments: idle, counting, during an "Ok" wait, with the wait's report box
# up (the window's close button then waits for the box, as with any modal
# dialog: the row answers the box by hand and closes again), with the
# worker's own box up (the turn mutex was left abandoned by a killed
# helper, so the worker's first wait shows a box) and nobody answering it,
# and during Stop's wait for a worker whose box is up. Ways: SIGTERM,
# SIGINT, the close button (WM_DELETE_WINDOW, what a window manager's
# button sends), the window destroyed from outside (xdotool windowclose),
# the X connection lost (xdotool windowkill).
#
# With the worker's box up, the farewell's Stop comes back from the other
# copy: the copy must end as promptly as in any other state, and the other
# copy's panel must go off as promptly, since it is held in its send
# meanwhile.
# Usage: ending_xvfb_test.sh PROGRAM MUTEX_PEER [MOMENT...]
set -euo pipefail
program="$1"
mutex_peer="$2"
shift 2
moments=("${@:-idle counting waiting box workerbox stopping}")
read -r -a moments <<<"${moments[*]}"
ways=(${LAB4_WAYS:-sigterm sigint close destroyed xlost})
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
  report_copies >&2
  report_server >&2
  tail -n 8 "$work/survivor.trace" 2>/dev/null | sed 's/^/survivor trace: /' >&2
  tail -n 8 "$work/ending.trace" 2>/dev/null | sed 's/^/ending trace: /' >&2
  exit 1
}
# The entries of the runtime directory, one a line.
entries() { ls -A "$XDG_RUNTIME_DIR/qarn-lab4" 2>/dev/null; }

# The turn mutex left abandoned: a helper takes it on a thread of its own
# and is killed holding it. The name lives while a handle to it is open, so
# a second helper keeps one (its pid in $keeper_pid). The copies' names
# carry the test's namespace.
keeper_fd=""
abandon_turn_mutex() {
  if [ -z "$keeper_fd" ]; then
    rm -f "$work/keeper.in"
    mkfifo "$work/keeper.in"
    "$mutex_peer" <"$work/keeper.in" >"$work/keeper.out" &
    keeper_pid=$!
    started_pids+=("$keeper_pid")
    exec {keeper_fd}>"$work/keeper.in"
    echo "open TrobekMutex.$LAB4_TEST_NAMESPACE" >&"$keeper_fd"
    kept() { grep -q "^opened" "$work/keeper.out"; }
    wait_for 20 kept || row_fail "the keeping helper did not open the mutex"
  fi
  coproc peer { "$mutex_peer"; }
  echo "open TrobekMutex.$LAB4_TEST_NAMESPACE" >&"${peer[1]}"
  local line
  read -r -t 20 line <&"${peer[0]}" || row_fail "the mutex helper did not answer"
  [[ "$line" == opened* ]] || row_fail "the mutex helper: $line"
  echo "thread-hold" >&"${peer[1]}"
  read -r -t 20 line <&"${peer[0]}" || row_fail "the mutex helper did not take the mutex"
  [ "$line" = "thread-wait 0" ] || row_fail "the mutex helper: $line"
  kill -KILL "$peer_PID"
  wait "$peer_PID" 2>/dev/null || true
}
# The keeping helper closes its handle (the last one removes the mutex's
# file), then ends.
let_go_of_turn_mutex() {
  [ -n "$keeper_fd" ] || return 0
  echo "close" >&"$keeper_fd"
  closed() { grep -q "^closed" "$work/keeper.out"; }
  wait_for 20 closed || row_fail "the keeping helper did not close its handle"
  exec {keeper_fd}>&-
  keeper_fd=""
  wait "$keeper_pid" 2>/dev/null || true
}

# What a copy that lost its X connection says, once, as it ends.
said_window_system_gone() {
  [ "$(grep -c "^qarn-lab4: the window system is gone; ending$" "$work/$1.log" || true)" -eq 1 ] ||
    row_fail "the $1 copy did not say once that the window system is gone"
}
# The user's logging rules that turn every warning of Qt's off.
quiet_rules="default.warning=false;*.warning=false"

# A fresh pair: the first copy, which survives, with the trace hook, its pid
# in $survivor and window in $survivor_window; the second, which is ended,
# in $ending and $window, with the trace hook unless $1 is "no-hook" (the
# hook answers boxes at once, and some rows need them up).
start_pair() {
  rm -f "$work"/*.trace "$work"/*.log
  spawn "$work/survivor.log" env "${pair_env[@]}" LAB4_TEST_TRACE="$work/survivor.trace" "$program"
  survivor=$spawned_pid
  wait_for 30 find_window_of "$survivor" "$caption" || row_fail "no window of the first copy"
  survivor_window="$found_window"
  xdotool windowmove "$survivor_window" 640 232
  local hook=("LAB4_TEST_TRACE=$work/ending.trace")
  [ "$1" = no-hook ] && hook=()
  spawn "$work/ending.log" env "${pair_env[@]}" "${hook[@]}" "$program"
  ending=$spawned_pid
  wait_for 30 find_window_of "$ending" "$caption" || row_fail "no window of the second copy"
  window="$found_window"
  wait_for 30 traced survivor "panel on" || row_fail "the copies did not pair"
}

pair_env=()
# In the copy to end ($window of $ending), the worker's box up and nobody
# answering it. Start in that copy: its worker, usually first, finds the
# turn mutex abandoned and shows its box, which it holds the mutex under.
# When the other copy's worker came first, both stop and it is tried again
# with the mutex abandoned anew.
bring_up_worker_box() {
  worker_box() { xdotool search --all --onlyvisible --pid "$ending" --name '^$' >/dev/null 2>&1; }
  abandoned_seen() { grep -c "message |Объект" "$work/survivor.trace" || true; }
  local tries=0 seen
  until worker_box; do
    tries=$((tries + 1))
    [ "$tries" -le 5 ] || row_fail "the copy's worker never came first to the abandoned mutex"
    seen="$(abandoned_seen)"
    abandon_turn_mutex
    click_in "$window" 128 300
    box_or_other() { worker_box || [ "$(abandoned_seen)" -gt "$seen" ]; }
    wait_for 30 box_or_other || row_fail "nobody found the mutex abandoned"
    worker_box && break
    click_in "$window" 208 300
    idle_again() { [ "$(tail -n 1 "$work/survivor.trace" | cut -d' ' -f2-)" = "worker idle" ]; }
    wait_for 30 idle_again || row_fail "the first copy did not stop"
  done
}

run_row() {
  local moment="$1" way="$2"
  local survivor survivor_window ending window
  pair_env=()
  [ "$way" = xlost-quiet ] && pair_env=("QT_LOGGING_RULES=$quiet_rules")
  case "$moment" in
    box | workerbox | stopping) start_pair no-hook ;;
    *) start_pair with-hook ;;
  esac
  # The greeting has reached the first copy once the second's panel is on
  # (the box row has no trace of that copy, and presses no Start).
  case "$moment" in
    box | workerbox | stopping) ;;
    *) wait_for 30 traced ending "panel on" || row_fail "the second copy did not greet the first" ;;
  esac

  case "$moment" in
    idle) ;;
    counting)
      click_in "$survivor_window" 128 300
      wait_for 30 traced ending "display 1$" || row_fail "the copy does not count"
      ;;
    waiting)
      [ -n "${waited_pid:-}" ] || start_waited_process
      click_in "$window" 281 42  # "Обновить": the list shows the waited process
      choose_waited_process "$window" "$ending"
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
    workerbox | stopping)
      bring_up_worker_box
      if [ "$moment" = stopping ]; then
        # Stop: its wait for the worker goes on while the box is up.
        click_in "$window" 208 300
        wait_for 30 traced survivor "worker idle" || row_fail "the first copy did not stop"
      fi
      worker_box || row_fail "the worker's box went away"
      ;;
  esac

  local since_ms offs
  offs="$(grep -c "panel off" "$work/survivor.trace" || true)"
  since_ms="$(now_ms)"
  case "$way" in
    sigterm) kill -TERM "$ending" ;;
    sigint) kill -INT "$ending" ;;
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
    xlost | xlost-quiet) xdotool windowkill "$window" ;;
  esac
  wait_for "$prompt_seconds" ended "$ending" || row_fail "the copy did not end within ${prompt_seconds} s"
  local ended_ms status=0
  ended_ms="$(now_ms)"
  wait "$ending" || status=$?
  local expected=0
  case "$way" in xlost | xlost-quiet) expected=1 ;; esac
  [ "$status" -eq "$expected" ] || row_fail "exit status $status, not $expected"
  [ "$expected" -eq 1 ] && said_window_system_gone ending
  panel_went_off() { [ "$(grep -c "panel off" "$work/survivor.trace" || true)" -gt "$offs" ]; }
  wait_for 20 panel_went_off || row_fail "the other copy's panel did not go off"
  local off_ms
  off_ms="$(now_ms)"
  # The other copy waits for nothing of the copy that ended.
  if [ "$moment" = workerbox ] && [ $((off_ms - since_ms)) -gt $((prompt_seconds * 1000)) ]; then
    row_fail "the other copy's panel went off only after $((off_ms - since_ms)) ms"
  fi
  let_go_of_turn_mutex
  # Left: the survivor's own socket, nothing else.
  only_survivor() { [ "$(entries | wc -l)" -eq 1 ]; }
  wait_for 20 only_survivor || row_fail "left in the runtime directory: $(entries | tr '\n' ' ')"
  printf '%-9s %-9s ended in %4d ms, status %d; the other copy'"'"'s panel off after %4d ms\n' \
    "$moment" "$way" $((ended_ms - since_ms)) "$status" $((off_ms - since_ms))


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

# Qt's warnings off: the X connection's loss is still seen.
run_row counting xlost-quiet

# The X server itself ends, while the pair counts and while the worker's box
# is up in one copy: both copies end through their one end, promptly, say
# once that the window system is gone, and neither leaves anything behind;
# with Qt's warnings on, and off by the user's logging rules.
server_ends() {
  moment="$1" way="server-ends${2:+ ($2)}"
  pair_env=(${2:+"QT_LOGGING_RULES=$2"})
  [ -n "$xvfb_pid" ] || start_xvfb
  local since_ms
  case "$moment" in
    counting)
      start_pair with-hook
      wait_for 30 traced ending "panel on" || row_fail "the second copy did not greet the first"
      click_in "$survivor_window" 128 300
      wait_for 30 traced ending "display 1$" || row_fail "the second copy does not count"
      ;;
    workerbox)
      start_pair no-hook
      bring_up_worker_box
      ;;
  esac
  since_ms="$(now_ms)"
  kill -TERM "$xvfb_pid"
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
  for pid in "$survivor" "$ending"; do
    wait_for "$prompt_seconds" ended "$pid" || row_fail "a copy did not end when the X server did"
    status=0
    wait "$pid" || status=$?
    [ "$status" -eq 1 ] || row_fail "exit status $status, not 1"
  done
  local ended_ms
  ended_ms="$(now_ms)"
  let_go_of_turn_mutex
  said_window_system_gone survivor
  said_window_system_gone ending
  no_entries() { [ -z "$(entries)" ]; }
  wait_for 20 no_entries || row_fail "left after both ended: $(entries | tr '\n' ' ')"
  echo "X server ended ($moment${2:+, $2}): both copies ended within $((ended_ms - since_ms)) ms, nothing left"
}
# The X server ends while one copy is stopped (SIGSTOP) waiting for its
# turn and the other is in Stop's wait for its worker, which has just let
# the turn go: the holder ends with the server, the stopped copy when it is
# resumed, its worker handed the turn as it wakes; neither leaves the turn
# mutex's file or anything else behind.
server_ends_peer_stopped() {
  moment=peer-stopped way=server-ends
  pair_env=()
  [ -n "$xvfb_pid" ] || start_xvfb
  start_pair with-hook
  click_in "$survivor_window" 128 300
  counts() { traced "$1" "display 1$"; }
  either_counts() { counts survivor || counts ending; }
  wait_for 30 either_counts || row_fail "neither copy counts"
  local holder holder_window holder_trace stopped
  if counts survivor; then
    holder="$survivor" holder_window="$survivor_window" holder_trace=survivor stopped="$ending"
  else
    holder="$ending" holder_window="$window" holder_trace=ending stopped="$survivor"
  fi
  kill -STOP "$stopped"
  click_in "$holder_window" 208 300
  wait_for 30 traced "$holder_trace" "worker stopping" || row_fail "Stop did not begin"
  kill -TERM "$xvfb_pid"
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
  wait_for "$prompt_seconds" ended "$holder" || row_fail "the holding copy did not end when the X server did"
  kill -CONT "$stopped"
  wait_for "$prompt_seconds" ended "$stopped" || row_fail "the resumed copy did not end"
  local pid status
  for pid in "$holder" "$stopped"; do
    status=0
    wait "$pid" || status=$?
    [ "$status" -eq 1 ] || row_fail "exit status $status, not 1"
  done
  no_entries() { [ -z "$(entries)" ]; }
  wait_for 20 no_entries || row_fail "left after both ended: $(entries | tr '\n' ' ')"
  echo "X server ended (one copy stopped, the other in Stop's wait): both copies ended, nothing left"
}

server_ends counting
server_ends counting "$quiet_rules"
server_ends_peer_stopped
for moment in "${moments[@]}"; do
  [ "$moment" = workerbox ] && server_ends workerbox
done
echo "ok"
