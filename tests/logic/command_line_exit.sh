#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The program's exit status and output for the command lines that end it
# before any window. The arguments are the command that runs the program (an
# emulator before it in a cross build).
set -u
program=("$@")
fail=0
expect() { # status stdout-lines stderr-lines args...
  status=$1 outLines=$2 errLines=$3
  shift 3
  errFile=$(mktemp)
  out=$("${program[@]}" "$@" 2>"$errFile")
  got=$?
  err=$(cat "$errFile")
  rm -f "$errFile"
  nOut=$(printf '%s' "$out" | grep -c '')
  nErr=$(printf '%s' "$err" | grep -c '')
  if [ "$got" -ne "$status" ] || { [ "$outLines" != any ] && [ "$nOut" -ne "$outLines" ]; } || [ "$nErr" -ne "$errLines" ]; then
    echo "FAIL: quilbe $*: status $got (want $status), $nOut stdout lines, $nErr stderr lines" >&2
    printf '%s\n%s\n' "$out" "$err" >&2
    fail=1
  fi
}
expect 0 any 0 --help
expect 0 1 0 --version
expect 2 0 1 --baud 1200
expect 2 0 1 --delay=abc
expect 2 0 1 --frob
expect 2 0 1 --port 1 --port 2
expect 2 0 1 --start=1
exit $fail
