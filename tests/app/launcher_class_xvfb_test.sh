#!/usr/bin/env bash
# The window and its launcher agree: the class in the window's WM_CLASS is
# the desktop entry's StartupWMClass, so that a shell shows the running
# window under the launcher that started it; also when the program file has
# another name (a copy, a link).
# Usage: launcher_class_xvfb_test.sh PROGRAM DESKTOP_ENTRY
set -euo pipefail
program="$1"
entry="$2"
caption="Лабораторная работа №4"

source "$(dirname "$0")/xvfb_lib.sh"
wanted="$(sed -n 's/^StartupWMClass=//p' "$entry")"
[ -n "$wanted" ] || fail "$entry has no StartupWMClass"
start_xvfb

cp "$program" "$work/lab4-renamed"
for run in "$program" "$work/lab4-renamed"; do
  "$run" &
  pid=$!
  started_pids+=("$pid")
  wait_for 30 find_window_of "$pid" "$caption" || fail "no window of $run"
  class="$(xprop -id "$found_window" WM_CLASS)"
  # WM_CLASS(STRING) = "instance", "class"
  got="$(sed -n 's/^WM_CLASS(STRING) = ".*", "\(.*\)"$/\1/p' <<<"$class")"
  [ "$got" = "$wanted" ] || fail "$run: the window's class is '$got' ($class), the entry's StartupWMClass '$wanted'"
  kill -TERM "$pid"
  wait_for 20 ended "$pid" || fail "SIGTERM did not end $run"
  wait "$pid" || fail "$run: exit status $? after SIGTERM"
  started_pids=()
done
echo "ok"
