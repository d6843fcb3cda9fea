#!/usr/bin/env bash
# Starting under limits that keep threads from being made, as an ordinary
# user (root is not held to the limit on processes): a table of limits. No
# row aborts or hangs: where the toolkit's own threads fit, the window opens
# and a thread the program does without is said on stderr; where they do
# not, one line says why and the status is 1.
#
# Rows: --nproc=1 and 2 (the toolkit's two threads do not fit), --nproc=3
# (they do, the sender of the Timeline's events does not), --as=80000000 (too little
# address space for the threads' stacks).
# Usage: start_limits_xvfb_test.sh PROGRAM [SANITIZERS]
set -euo pipefail
program="$1"
sanitizers="${2:-}"
caption="Лабораторная работа №4"
here="$(cd "$(dirname "$0")" && pwd)"

if [ -n "$sanitizers" ]; then
  echo "SKIP: the sanitizers' runtimes make threads and reserve address space of their own ($sanitizers)"
  exit 77
fi
if [ "$(id -u)" -ne 0 ] || ! command -v useradd >/dev/null || ! command -v setpriv >/dev/null; then
  echo "SKIP: running as an ordinary user needs root, useradd and setpriv"
  exit 77
fi

source "$here/xvfb_lib.sh"
user="lab4l$$x$((RANDOM % 10000))"
for _ in $(seq 1 20); do
  useradd --system --no-create-home --user-group --shell /usr/sbin/nologin "$user" 2>/dev/null && break
  sleep 0.1  # another useradd holds the lock on /etc/passwd
done
id "$user" >/dev/null 2>&1 || fail "useradd $user failed"
uid="$(id -u "$user")"
remove_user() {
  cleanup
  for _ in $(seq 1 20); do userdel "$user" 2>/dev/null && break; sleep 0.1; done
  rm -rf "/tmp/qarn-lab4-$uid"
}
trap remove_user EXIT

# The user may not reach a build tree under a private home: a copy of its own.
chmod 0755 "$work"
cp "$program" "$work/qarn-lab4"
chmod 0755 "$work/qarn-lab4"
mkdir -m 0700 "$work/home" && chown "$user:$user" "$work/home"
start_xvfb

# run_row LIMIT OUTCOME PATTERN: starts the program as the user under
# `prlimit LIMIT`; OUTCOME "window" (the window opens, SIGTERM ends it with
# status 0) or "refused" (it ends by itself with status 1); PATTERN a line
# its stderr must hold (grep -E).
run_row() {
  local limit="$1" outcome="$2" pattern="$3" status=0 pid
  setpriv --reuid "$uid" --regid "$(id -g "$user")" --clear-groups -- \
    env -u XDG_RUNTIME_DIR HOME="$work/home" prlimit "$limit" "$work/qarn-lab4" >"$work/row.log" 2>&1 &
  pid=$!
  started_pids+=("$pid")
  row_fail() { echo "FAIL [$limit]: $*" >&2; sed 's/^/stderr: /' "$work/row.log" >&2; exit 1; }
  case "$outcome" in
    window)
      wait_for 30 find_window_of "$pid" "$caption" || row_fail "no window"
      kill -TERM "$pid"
      wait_for 5 ended "$pid" || row_fail "did not end within 5 s of SIGTERM"
      ;;
    refused)
      wait_for 20 ended "$pid" || row_fail "neither opened a window nor ended: hung"
      ;;
  esac
  wait "$pid" || status=$?
  # An address space so small that the dynamic loader cannot map the
  # program's libraries (Debian 13's at 80 MB) ends it before the program
  # runs at all: nothing of the program's own can answer that row.
  if [ "$outcome" = refused ] && [ "$status" -eq 127 ] && grep -q "error while loading shared libraries" "$work/row.log"; then
    printf '%-16s %-8s status %d: the dynamic loader could not map the libraries\n' "$limit" "$outcome" "$status"
    return 0
  fi
  local expected=0
  [ "$outcome" = refused ] && expected=1
  [ "$status" -eq "$expected" ] || row_fail "exit status $status, not $expected"
  grep -q "terminate called" "$work/row.log" && row_fail "an exception ended it"
  grep -Eq "$pattern" "$work/row.log" || row_fail "stderr does not say: $pattern"
  [ "$(grep -c '^qarn-lab4: ' "$work/row.log")" -eq 1 ] || row_fail "not one line of the program's own"
  printf '%-16s %-8s status %d: %s\n' "$limit" "$outcome" "$status" "$(grep '^qarn-lab4: ' "$work/row.log" | cut -c1-90)"
}

toolkit_refused="^qarn-lab4: cannot start: the window's toolkit needs 2 threads of its own, and (none|only one) can be made \(pthread_create: .*; limits: processes \(ulimit -u\) [0-9]+, "
no_sender="^qarn-lab4: the other copy's Timeline gets no events from this one: no thread could be made to send them \(pthread_create: "
run_row --nproc=1 refused "$toolkit_refused"
run_row --nproc=2 refused "$toolkit_refused"
run_row --nproc=3 window "$no_sender"
run_row --as=80000000 refused "^qarn-lab4: (cannot start: the window's toolkit needs|the window's toolkit could not start: )"
echo "ok"
