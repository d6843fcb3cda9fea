#!/usr/bin/env bash
# scripts/tsan-reports sorts ThreadSanitizer's reports: a table of reports
# cut to the frames that decide, each with whether it counts as ours.
# Usage: tsan_reports_test.sh SOURCE_DIR
set -euo pipefail
source_dir="$1"
sort_reports="$source_dir/scripts/tsan-reports"
root=/src/lab4

fail() { echo "FAIL: $*"; exit 1; }
place="$(mktemp -d)"
trap 'rm -rf "$place"' EXIT

# report FIRST_ACCESS_FRAMES PREVIOUS_ACCESS_FRAMES: a data race with those
# frames (one a line, "#n ..." as the sanitizer prints them).
report() {
  echo "WARNING: ThreadSanitizer: data race (pid=1)"
  echo "  Read of size 2 at 0x7220 by main thread:"
  sed 's/^/    /' <<<"$1"
  echo
  echo "  Previous write of size 8 at 0x7220 by thread T2:"
  sed 's/^/    /' <<<"$2"
  echo
  echo "  Location is heap block of size 120 at 0x7220 allocated by thread T2:"
  echo "    #0 operator new(unsigned long) tsan_new_delete.cpp:64 (libtsan.so.2+0x9c506)"
  echo
  echo "  Thread T2 'QDBusConnection' (tid=2, running) created by main thread at:"
  echo "    #0 pthread_create tsan_interceptors_posix.cpp:1022 (libtsan.so.2+0x568a6)"
  echo
  echo "SUMMARY: ThreadSanitizer: data race"
}
our_read="#0 QEvent::type() const /usr/include/x86_64-linux-gnu/qt6/QtCore/qcoreevent.h:304 (qarn-lab4+0x2389e)
#1 eventFilter $root/src/ui/EventLoopWaits.cpp:142 (qarn-lab4+0x2389e)"
qt_read="#0 <null> <null> (libQt6Core.so.6+0x1e0000)"
qt_allocation="#0 operator new(unsigned long) tsan_new_delete.cpp:64 (libtsan.so.2+0x9c506)
#1 <null> <null> (libQt6Core.so.6+0x1e2cf9)"
our_allocation="#0 operator new(unsigned long) tsan_new_delete.cpp:64 (libtsan.so.2+0x9c506)
#1 Make $root/src/ui/Unit1.cpp:10 (qarn-lab4+0x1)"
qt_write="#0 <null> <null> (libQt6Core.so.6+0x1e3000)"
our_write="#0 Set $root/src/ui/Unit1.cpp:20 (qarn-lab4+0x2)"

# name | first access | previous access | counts (1) or not (0)
rows=(
  "our filter reads an event Qt allocated on its D-Bus thread|our_read|qt_allocation|0"
  "our filter reads what our code allocated on another thread|our_read|our_allocation|1"
  "our filter reads what Qt wrote|our_read|qt_write|1"
  "Qt reads what our code wrote|qt_read|our_write|1"
  "Qt reads what Qt wrote|qt_read|qt_write|0"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name first previous counts <<<"$row"
  report "${!first}" "${!previous}" >"$place/report.1"
  status=0
  "$sort_reports" "$root" "$place/report.1" >"$place/out" || status=$?
  [ "$status" -eq "$counts" ] || fail "$name: status $status, not $counts; printed: $(cat "$place/out")"
  if [ "$counts" -eq 1 ]; then
    grep -q "^WARNING: ThreadSanitizer: data race" "$place/out" || fail "$name: counted but not printed"
  fi
  echo "$name: $([ "$counts" -eq 1 ] && echo ours || echo not ours)"
done
echo "ok"
