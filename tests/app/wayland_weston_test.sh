#!/usr/bin/env bash
# The window under Wayland, on a headless Weston of its own: the app id is
# the launcher entry's name, the whole caption is given, the fixed size is
# told as equal minimum and maximum sizes (so that a compositor's own title
# bar leaves out maximise), and SIGTERM ends it with status 0. Read from the client's protocol log (WAYLAND_DEBUG). Skipped (77) without
# weston or Qt's Wayland platform.
# Usage: wayland_weston_test.sh PROGRAM
set -uo pipefail
program="$1"
caption="Лабораторная работа №4"

command -v weston >/dev/null || { echo "SKIP: no weston (apt-get install weston)"; exit 77; }
plugins="$(qtpaths6 --query QT_INSTALL_PLUGINS 2>/dev/null || echo /usr/lib/x86_64-linux-gnu/qt6/plugins)"
ls "$plugins"/platforms/libqwayland-*.so >/dev/null 2>&1 || { echo "SKIP: no Qt Wayland platform (qt6-wayland)"; exit 77; }

work="$(mktemp -d)"
weston_pid="" program_pid=""
cleanup() {
  [ -n "$program_pid" ] && kill -KILL "$program_pid" 2>/dev/null && wait "$program_pid" 2>/dev/null
  [ -n "$weston_pid" ] && kill -TERM "$weston_pid" 2>/dev/null && wait "$weston_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
wait_for() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.05
  done
}
chmod 700 "$work"
export XDG_RUNTIME_DIR="$work" LAB4_TEST_NAMESPACE="wayland-$$"
unset DISPLAY LAB4_TEST_TRACE QT_QPA_PLATFORM

weston --backend=headless-backend.so --socket=lab4-wayland --width=1024 --height=768 --idle-time=0 \
  --shell=desktop-shell.so >"$work/weston.log" 2>&1 &
weston_pid=$!
wait_for 20 test -S "$work/lab4-wayland" || fail "weston did not start: $(tail -n 5 "$work/weston.log")"

WAYLAND_DISPLAY=lab4-wayland WAYLAND_DEBUG=1 QT_QPA_PLATFORM=wayland "$program" >/dev/null 2>"$work/protocol" &
program_pid=$!
# The first frame of the window: its surface committed with a buffer.
shown() { grep -qa 'wl_surface@[0-9]*\.attach(wl_buffer' "$work/protocol"; }
wait_for 30 shown || fail "the window never showed: $(grep -av '^\[' "$work/protocol" | tail -n 5)"

grep -qaF "xdg_toplevel@" "$work/protocol" || fail "no xdg toplevel"
grep -qaF 'set_app_id("io.github.qarn.lab4")' "$work/protocol" || fail "the app id is not io.github.qarn.lab4"
grep -qaF "set_title(\"$caption\")" "$work/protocol" || fail "the caption is not given whole"
grep -qaF 'set_min_size(337, 331)' "$work/protocol" && grep -qaF 'set_max_size(337, 331)' "$work/protocol" ||
  fail "the fixed size is not told as minimum and maximum"
grep -qa "qarn-lab4: " "$work/protocol" && fail "the program complained: $(grep -a 'qarn-lab4: ' "$work/protocol")"

kill -TERM "$program_pid"
# Ended: gone, or a zombie not reaped yet.
ended() {
  local state
  state="$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)"
  [ -z "$state" ] || [ "$state" = Z ]
}
wait_for 20 ended "$program_pid" || fail "SIGTERM did not end the program"
wait "$program_pid"
status=$?
program_pid=""
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM: $(grep -av "^\[" "$work/protocol" | tail -n 40)"
echo "ok"
