# Shared by the tests that drive the real window on a virtual X display.
# Sourced, not run. Sets up a private work directory, runtime directory and
# mutex namespace; start_xvfb exports DISPLAY; everything started is ended
# on exit.

# xdotool matches the window's caption, Cyrillic, in the locale's charset:
# under the C locale of a bare system (no LANG) it would find nothing.
[ "$(locale charmap 2>/dev/null)" = UTF-8 ] || export LC_ALL=C.UTF-8

work="$(mktemp -d)"
xvfb_pid=""
started_pids=()
cleanup() {
  # Everything is ended whatever fails on the way (a killed process's wait
  # status is not a failure here).
  set +e
  local pid
  for pid in "${started_pids[@]}"; do kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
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
# the program pairs with the copies of this test.
mkdir -m 0700 "$work/run"
export XDG_RUNTIME_DIR="$work/run"
export LAB4_TEST_NAMESPACE="xvfb-$$"
unset LAB4_TEST_TRACE QT_QPA_PLATFORM WAYLAND_DISPLAY
# Under AddressSanitizer: what the X11 platform's libraries keep is not a leak of ours.
export LSAN_OPTIONS="suppressions=$(dirname "${BASH_SOURCE[0]}")/window_xvfb_lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

start_xvfb() {
  # Xvfb picks a free display and writes its number to descriptor 3; the
  # number of an earlier server must not pass for it.
  rm -f "$work/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  wait_for 20 grep -qs '[0-9]' "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  export DISPLAY=":$(tr -dc '0-9' <"$work/display")"
}

# Ended: gone, or a zombie that this script has not reaped yet.
ended() {
  local state
  state="$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)"
  [ -z "$state" ] || [ "$state" = Z ]
}

# The first visible window of process $1 whose name is $2, in $found_window.
find_window_of() {
  found_window="$(xdotool search --all --onlyvisible --pid "$1" --name "$2" 2>/dev/null | head -n 1)"
  [ -n "$found_window" ]
}

# Milliseconds on the monotonic clock, as the trace stamps them (in µs there).
now_ms() { awk '{printf "%d\n", $1 * 1000}' /proc/uptime; }

# A process of the test's own that outlives it, under a name no other
# process has, for "Ok" to wait on: the first process of the list may be
# short-lived (where the first processes cannot be read). Its pid in
# $waited_pid, its name in $waited_name.
start_waited_process() {
  waited_name="zzlab4wait$$"
  cp "$(command -v sleep)" "$work/$waited_name"
  "$work/$waited_name" 600 &
  waited_pid=$!
  started_pids+=("$waited_pid")
}

# Picks $waited_name in the process list of window $1 of process $2, as a
# person does: opens the list, types the name's first letters, takes the
# entry.
choose_waited_process() {
  local owner="$2" before
  windows_of_owner() { xdotool search --all --onlyvisible --pid "$owner" --name '' 2>/dev/null | wc -l; }
  before="$(windows_of_owner)"
  eval "$(xdotool getwindowgeometry --shell "$1")"
  xdotool mousemove $((X + 130)) $((Y + 42)) click 1
  list_open() { [ "$(windows_of_owner)" -gt "$before" ]; }
  wait_for 20 list_open || fail "the process list did not open"
  xdotool type "$waited_name"
  xdotool key Return
  list_closed() { [ "$(windows_of_owner)" -le "$before" ]; }
  wait_for 20 list_closed || fail "the process list did not close"
}
