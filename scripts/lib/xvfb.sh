# SPDX-License-Identifier: MIT
# Sourced by the scripts that need a virtual X display (scripts/demo,
# scripts/bench); C++ tests and benchmarks start theirs through
# tests/support/XServer.h instead.
#
# start_xvfb LIFETIME LOG [SCREEN]: Xvfb on a display number it finds free
# itself, bounded by `timeout LIFETIME`, its output in LOG; returns once it
# takes clients (it says its number on descriptor 3 then), with XVFB_DISPLAY
# (":N") and XVFB_PID set. stop_xvfb ends it by that pid.
start_xvfb() {
  local lifetime=$1 log=$2 screen=${3:-1024x768x24}
  local said number
  said=$(mktemp)
  timeout "$lifetime" Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 "$screen" 3>"$said" 2>"$log" &
  XVFB_PID=$!
  # The number and a newline: a line without its newline is not ready yet.
  for _ in $(seq 150); do
    [ "$(wc -l <"$said")" -ge 1 ] && break
    kill -0 "$XVFB_PID" 2>/dev/null || break
    sleep 0.1
  done
  number=$(head -n1 "$said")
  rm -f "$said"
  if ! [[ $number =~ ^[0-9]+$ ]]; then
    stop_xvfb
    echo "Xvfb did not start; see $log" >&2
    return 1
  fi
  XVFB_DISPLAY=:$number
}

stop_xvfb() {
  if [ -n "${XVFB_PID:-}" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
  fi
  XVFB_PID=
}
