#!/usr/bin/env bash
# The real window on screens of several sizes and scales (Xvfb's screen with
# QT_SCALE_FACTOR): it stands at 226, 232 (scaled) where the whole window
# fits there, else wholly on the screen at the nearest place, against the
# edge it would have crossed (a window larger than the screen at its
# top-left corner). A screenshot of each row is saved.
# Usage: placement_xvfb_test.sh PROGRAM SCREENSHOT_DIR
set -euo pipefail
program="$1"
shots="$2"
caption="Лабораторная работа №4"

source "$(dirname "$0")/xvfb_lib.sh"
mkdir -p "$shots"

start_screen() { start_xvfb "$1x$2"; }

# Qt rounds the scaled place and size to device pixels.
scaled() { awk -v v="$1" -v s="$2" 'BEGIN { x = v * s; printf "%d\n", int(x + 0.5) }'; }

# row SCREEN_WIDTH SCREEN_HEIGHT SCALE
row() {
  local sw="$1" sh="$2" scale="$3" name="$1x$2@$3"
  start_screen "$sw" "$sh"
  QT_SCALE_FACTOR="$scale" "$program" &
  local pid=$!
  started_pids+=("$pid")
  wait_for 30 find_window_of "$pid" "$caption" || fail "$name: no window"
  local window="$found_window"
  drawn() { [ "$(import -window "$window" -format '%k' info:- 2>/dev/null || echo 1)" -gt 1 ]; }
  wait_for 20 drawn || fail "$name: the window was never drawn"
  eval "$(xdotool getwindowgeometry --shell "$window")"
  import -window root "$shots/placement_${sw}x${sh}_$scale.png"
  echo "$name: window at $X,$Y, ${WIDTH}x$HEIGHT"

  local width height left top
  width="$(scaled 337 "$scale")" height="$(scaled 331 "$scale")"
  left="$(scaled 226 "$scale")" top="$(scaled 232 "$scale")"
  [ "$WIDTH" = "$width" ] && [ "$HEIGHT" = "$height" ] || fail "$name: size ${WIDTH}x$HEIGHT, not ${width}x$height"
  if [ "$width" -gt "$sw" ] || [ "$height" -gt "$sh" ]; then
    # Larger than the screen: its top-left corner, where the caption is.
    [ "$X" = 0 ] && [ "$Y" = 0 ] || fail "$name: a window larger than the screen at $X,$Y, not 0,0"
  else
    [ "$X" -ge 0 ] && [ "$Y" -ge 0 ] && [ $((X + WIDTH)) -le "$sw" ] && [ $((Y + HEIGHT)) -le "$sh" ] ||
      fail "$name: the window at $X,$Y ${WIDTH}x$HEIGHT is not wholly on the screen"
  fi
  # Each axis: as asked where the window fits, else within a few device
  # pixels of the far edge (a logical pixel and Qt's rounding).
  local slack
  slack="$(awk -v s="$scale" 'BEGIN { printf "%d\n", 2 * s + 1 }')"
  if [ $((left + width)) -le "$sw" ]; then
    [ "$X" = "$left" ] || fail "$name: x is $X, not $left, where the window fits"
  elif [ "$width" -le "$sw" ]; then
    [ $((sw - X - WIDTH)) -le "$slack" ] || fail "$name: x is $X, not against the right edge"
  fi
  if [ $((top + height)) -le "$sh" ]; then
    [ "$Y" = "$top" ] || fail "$name: y is $Y, not $top, where the window fits"
  elif [ "$height" -le "$sh" ]; then
    [ $((sh - Y - HEIGHT)) -le "$slack" ] || fail "$name: y is $Y, not against the bottom edge"
  fi

  kill -TERM "$pid"
  wait_for 20 ended "$pid" || fail "$name: SIGTERM did not end the program"
  wait "$pid" || fail "$name: exit status $? after SIGTERM"
  started_pids=()
  kill -TERM "$xvfb_pid"
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
}

row 1280 800 1
row 800 600 1
row 640 480 1
row 1920 1080 1.1
row 1920 1080 1.25
row 1280 800 1.25
row 1920 1080 1.5
row 1024 768 1.5
row 1366 768 1.5
row 800 600 1.5
row 1280 720 1.75
row 1920 1080 2
row 1024 768 2
row 3840 2160 2
row 1920 1080 3
row 320 240 1
echo "ok"
