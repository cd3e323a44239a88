#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the headless demo and checks that the X client saw exactly the sample.
# Exit 77 (skipped) where a private mount namespace cannot be had.
set -uo pipefail
demo=$1 quilbe=$2 out=$3
if ! unshare --mount true 2>/dev/null && ! unshare --user --map-root-user --mount true 2>/dev/null; then
  echo "no private mount namespace here: skipped" >&2
  exit 77
fi
result=$("$demo" "$quilbe" "$out") || { echo "$result"; exit 1; }
echo "$result"
sent=$(sed -n 's/^Sent: *//p' <<<"$result")
seen=$(sed -n 's/^Text seen: *//p' <<<"$result")
[ -n "$sent" ] && [ "$sent" = "$seen" ] && [ -s "$out/quilbe-demo.png" ]
