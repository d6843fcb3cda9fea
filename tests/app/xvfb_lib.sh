# Shared by the tests that drive the real window on a virtual X display.
# Sourced, not run. Sets up a private work directory, runtime directory and
# mutex namespace; start_xvfb exports DISPLAY; everything started is ended
# on exit.

# xdotool matches the window's caption, Cyrillic, in the locale's charset:
# under the C locale of a bare system (no LANG) it would find nothing.
[ "$(locale charmap 2>/dev/null)" = UTF-8 ] || export LC_ALL=C.UTF-8

work="$(mktemp -d)"
xvfb_pid=""
bus_pid=""
# Processes to end at the end (pids), and the process groups of the copies
# started with spawn: a copy's own children (say a helper libdbus forked)
# are in its group and end with it, also once the copy itself has gone.
started_pids=()
started_groups=()
# The logs of the copies started with spawn, printed when the test fails.
started_logs=()
cleanup() {
  # Everything is ended whatever fails on the way (a killed process's wait
  # status is not a failure here).
  set +e
  local pid
  for pid in "${started_groups[@]}"; do kill -KILL -- "-$pid" 2>/dev/null; done
  for pid in "${started_pids[@]}"; do kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  [ -n "$xvfb_pid" ] && kill -TERM "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  [ -n "$bus_pid" ] && kill -TERM "$bus_pid" 2>/dev/null && wait "$bus_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The processes of group $1, one a line: pid, state and command line.
group_processes() {
  local stat fields pid
  for stat in /proc/[0-9]*/stat; do
    fields="$(sed 's/.*) //' "$stat" 2>/dev/null)" || continue
    read -r -a fields <<<"$fields"
    [ "${fields[2]:-}" = "$1" ] || continue
    pid="${stat#/proc/}"
    pid="${pid%/stat}"
    echo "  $pid ${fields[0]} $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
  done
}

# What the copies printed (the latest copy of each log), and what is left
# of each copy's process group.
report_copies() {
  local i seen=" "
  for ((i = ${#started_logs[@]} - 1; i >= 0; i--)); do
    local log="${started_logs[$i]}" group="${started_groups[$i]}" name left
    name="$(basename "$log" .log)"
    if [[ "$seen" != *" $log "* ]] && [ -e "$log" ]; then
      seen+="$log "
      echo "-- $name (pid $group) printed --"
      if [ -s "$log" ]; then sed "s/^/$name: /" "$log"; else echo "$name: (nothing)"; fi
    fi
    left="$(group_processes "$group")"
    [ -z "$left" ] || printf '%s\n%s\n' "-- $name (pid $group): its process group still holds --" "$left"
  done
}

# Whether the X server still runs, and what it said.
report_server() {
  [ -n "$xvfb_pid" ] || return 0
  if ended "$xvfb_pid"; then echo "-- the X server (pid $xvfb_pid) has ended --"; else echo "-- the X server (pid $xvfb_pid) runs --"; fi
  [ -s "$work/xvfb.log" ] && sed 's/^/Xvfb: /' "$work/xvfb.log"
  return 0
}

fail() {
  echo "FAIL: $*" >&2
  report_copies >&2
  report_server >&2
  exit 1
}

# spawn LOG COMMAND...: starts the command in the background in a process
# group of its own (setsid: the shell runs no job control), its output in
# LOG; its pid in $spawned_pid.
spawn() {
  local log="$1"
  shift
  setsid "$@" >"$log" 2>&1 &
  spawned_pid=$!
  started_pids+=("$spawned_pid")
  started_groups+=("$spawned_pid")
  started_logs+=("$log")
}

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

# A session bus of the test's own, or none at all, never the session's: with
# no bus address libdbus launches a bus itself (dbus-launch --autolaunch, a
# fork of the copy), which under AddressSanitizer can hang in the fork.
# LAB4_TEST_SESSION_BUS: "own" (a dbus-daemon, the default where one is
# installed) or "none" (no bus, and none launched).
session_bus="${LAB4_TEST_SESSION_BUS:-}"
if [ -z "$session_bus" ]; then
  command -v dbus-daemon >/dev/null && session_bus=own || session_bus=none
fi
case "$session_bus" in
  own)
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/session-bus" \
      --print-address=3 3>"$work/bus-address" 2>"$work/bus.log" &
    bus_pid=$!
    wait_for 20 grep -qs . "$work/bus-address" || fail "dbus-daemon did not start: $(cat "$work/bus.log")"
    DBUS_SESSION_BUS_ADDRESS="$(head -n 1 "$work/bus-address")"
    export DBUS_SESSION_BUS_ADDRESS
    ;;
  none) export DBUS_SESSION_BUS_ADDRESS=disabled: ;;
  *) fail "LAB4_TEST_SESSION_BUS is '$session_bus', not own or none" ;;
esac
echo "session bus: $session_bus"
# Under AddressSanitizer: what the X11 platform's libraries keep is not a
# leak of ours. The suppressions name Qt's own functions, which only full
# stacks of the allocations show (Qt is built without frame pointers, where
# the fast unwinder stops).
export LSAN_OPTIONS="suppressions=$(dirname "${BASH_SOURCE[0]}")/window_xvfb_lsan.supp:fast_unwind_on_malloc=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# A display number free both in this /tmp (no lock file, no socket file) and
# in the network namespace: the abstract socket of a number is shared with
# every mount namespace (a chroot, a container), and a server there that
# holds it takes the client's connection, which tries it first, and refuses
# it. Counted from a number of this test's own, so that tests side by side
# seldom try the same one.
free_display() {
  local n=$((100 + $$ % 800)) tries
  for tries in $(seq 1 900); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ] &&
      ! grep -q "@/tmp/.X11-unix/X$n\$" /proc/net/unix 2>/dev/null; then
      echo "$n"
      return 0
    fi
    n=$((n + 1))
    [ "$n" -lt 1000 ] || n=100
  done
  return 1
}

# start_xvfb [WIDTHxHEIGHT]: an X server of the test's own, its pid in
# $xvfb_pid and its display in $DISPLAY.
start_xvfb() {
  local number
  number="$(free_display)" || fail "no free X display number"
  # Xvfb writes the number to descriptor 3 once it listens; the number of
  # an earlier server must not pass for it.
  rm -f "$work/display"
  Xvfb ":$number" -displayfd 3 -screen 0 "${1:-1280x800}x24" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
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
