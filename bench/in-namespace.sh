#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs bench_x11 inside a private mount namespace over a /dev of its own, in
# which /dev/ttyUSB0 (the program's COM 1) is an empty file that bench_x11
# covers with its pseudo-terminal. Nothing on the machine itself changes.
#
# Usage (scripts/bench does this): bench/in-namespace.sh BENCH_X11 QUILBE LOGDIR [--quick]
set -euo pipefail

if [ -z "${QUILBE_BENCH_OUTER_MNT:-}" ]; then
  userns=()
  [ "$(id -u)" -eq 0 ] || userns=(--user --map-root-user)
  # bench_x11 checks that it runs in a mount namespace other than this one.
  QUILBE_BENCH_OUTER_MNT=$(readlink /proc/self/ns/mnt) \
    exec unshare "${userns[@]}" --mount --propagation private "$0" "$@"
fi

bench=$(realpath "$1")
quilbe=$(realpath "$2")
logdir=$(realpath "$3")
shift 3

work=$(mktemp -d)
mkdir "$work/hostdev"
mount --rbind /dev "$work/hostdev"
mount -t tmpfs -o mode=755 tmpfs /dev
for node in null zero full random urandom tty; do
  touch "/dev/$node"
  mount --bind "$work/hostdev/$node" "/dev/$node"
done
mkdir /dev/shm
mount --bind "$work/hostdev/shm" /dev/shm
# Pseudo-terminals of our own: the host's ptmx does not work under another /dev.
mkdir /dev/pts
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts /dev/pts
ln -s pts/ptmx /dev/ptmx
touch /dev/ttyUSB0

rc=0
"$bench" --quilbe "$quilbe" --device /dev/ttyUSB0 --log "$logdir" "$@" || rc=$?
# The mounts go with the namespace; the empty directories would stay behind.
umount -l "$work/hostdev" && rmdir "$work/hostdev" "$work" || true
exit "$rc"
