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
expect 0 2 0 --ports
expect 2 0 1 --baud 1200
expect 2 0 1 --delay=abc
expect 2 0 1 --frob
expect 2 0 1 --port 1 --port 2
expect 2 0 1 --start=1
# Output that cannot be written fails the program with one line, as GNU
# tools do.
for args in --help --version; do
  err=$("${program[@]}" "$args" 2>&1 >/dev/full)
  got=$?
  if [ "$got" -ne 1 ] || [ "$(printf '%s' "$err" | grep -c '')" -ne 1 ] || [[ $err != *Schreibfehler* ]]; then
    echo "FAIL: quilbe $args >/dev/full: status $got (want 1), stderr: $err" >&2
    fail=1
  fi
done
# A refused argument is echoed on one line, cut and without its controls.
err=$("${program[@]}" --baud "$(printf '\033[2J\n%0100000d' 0)" 2>&1 >/dev/null)
if [ "${#err}" -gt 300 ] || [[ $err == *$'\033'* ]] || [ "$(printf '%s' "$err" | grep -c '')" -ne 1 ]; then
  echo "FAIL: a long argument with controls is echoed as ${#err} characters: ${err:0:200}" >&2
  fail=1
fi
exit $fail
