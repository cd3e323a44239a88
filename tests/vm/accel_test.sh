#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The virtual machine's choice of accelerator (scripts/vm/accel.sh): the
# decision by a table, and the probe against QEMU's firmware under TCG and
# against stand-ins for a QEMU that fails, one whose guest never runs, and one
# that writes the banner and ends.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/vm/accel.sh"
fail=0
check() { # what got want
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: got '$2', want '$3'" >&2
    fail=1
  fi
}

# forced | device | probe | detail | the choice's first word
while IFS='|' read -r forced device probe detail want; do
  got=$(vm_accel_decide "$forced" "$device" "$probe" "$detail")
  check "decide '$forced' $device $probe" "${got%%:*}" "$want"
done <<'TABLE'
|missing|none||tcg
|denied|none||tcg
|usable|booted||kvm
|usable|silent||tcg
|usable|failed|Could not access KVM kernel module|tcg
|usable|none||tcg
kvm|missing|none||kvm
tcg|usable|booted||tcg
yes|usable|booted||kvm
yes|usable|silent||tcg
TABLE
check "the reason names a nested host" \
  "$(vm_accel_decide "" usable silent "" | grep -c 'no sign of life')" 1
check "the reason keeps QEMU's complaint" \
  "$(vm_accel_decide "" usable failed "Permission denied" | grep -c 'Permission denied')" 1
check "an unknown forced value is named" \
  "$(vm_accel_decide "yes" usable booted "" | grep -c 'QUILBE_VM_ACCEL=yes')" 1

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
touch "$scratch/open"
touch "$scratch/closed"
chmod 000 "$scratch/closed"
check "device: absent" "$(QUILBE_VM_KVM_DEVICE=$scratch/none vm_accel_device)" missing
check "device: read-writable" "$(QUILBE_VM_KVM_DEVICE=$scratch/open vm_accel_device)" usable
# Root may read and write whatever the mode says.
[ "$(id -u)" -ne 0 ] && check "device: closed" "$(QUILBE_VM_KVM_DEVICE=$scratch/closed vm_accel_device)" denied

# Stand-ins for QEMU: the banner is written to the path of the chardev.
stub() { # name body
  printf '#!/bin/sh\n%s\n' "$2" >"$scratch/$1"
  chmod +x "$scratch/$1"
}
stub silent 'exec sleep 30'
stub stubborn 'trap "" TERM; while :; do sleep 0.2; done'
stub broken 'echo "qemu-system-x86_64: failed to initialize kvm: Operation not permitted" >&2; exit 1'
stub quick 'for a; do case $a in *path=*) p=${a#*path=}; p=${p%%,*} ;; esac; done; echo SeaBIOS >"$p"; exit 0'
start=$(date +%s)
check "probe: a guest that never runs" "$(QUILBE_VM_QEMU=$scratch/silent QUILBE_VM_PROBE_SECONDS=1 vm_accel_probe kvm)" silent
check "probe: the silent guest is given up within its bound" "$(($(date +%s) - start <= 3))" 1
start=$(date +%s)
check "probe: a QEMU that ignores SIGTERM" "$(QUILBE_VM_QEMU=$scratch/stubborn QUILBE_VM_PROBE_SECONDS=1 vm_accel_probe kvm)" silent
check "probe: the stubborn QEMU is killed within its bound" "$(($(date +%s) - start <= 5))" 1
check "probe: QEMU refuses" "$(QUILBE_VM_QEMU=$scratch/broken vm_accel_probe kvm)" \
  "failed qemu-system-x86_64: failed to initialize kvm: Operation not permitted"
check "probe: the banner, then QEMU ends" "$(QUILBE_VM_QEMU=$scratch/quick vm_accel_probe kvm)" booted
# Given the kernel, only the kernel's own first line counts: a nested host
# may run the firmware under KVM and hang in the kernel's first steps.
stub speaks 'for a; do case $a in *path=*) p=${a#*path=}; p=${p%%,*} ;; esac; done; echo "Linux version 6.1.0" >"$p"; exit 0'
touch "$scratch/vmlinuz"
check "probe: the kernel's first line" "$(QUILBE_VM_QEMU=$scratch/speaks vm_accel_probe kvm "$scratch/vmlinuz")" booted
check "probe: the firmware alone is no kernel" \
  "$(QUILBE_VM_QEMU=$scratch/quick vm_accel_probe kvm "$scratch/vmlinuz" | cut -d' ' -f1)" failed
check "probe: a kernel that never speaks" \
  "$(QUILBE_VM_QEMU=$scratch/silent QUILBE_VM_PROBE_SECONDS=1 vm_accel_probe kvm "$scratch/vmlinuz")" silent
check "choose: the kernel is probed when given" \
  "$(QUILBE_VM_KERNEL=$scratch/vmlinuz QUILBE_VM_KVM_DEVICE=$scratch/open QUILBE_VM_QEMU=$scratch/quick vm_accel_choose | cut -d: -f1)" tcg
check "choose: the probe's failure becomes the reason" \
  "$(QUILBE_VM_KVM_DEVICE=$scratch/open QUILBE_VM_QEMU=$scratch/broken vm_accel_choose)" \
  "tcg: QEMU could not start with KVM: qemu-system-x86_64: failed to initialize kvm: Operation not permitted"
check "choose: a forced choice runs no probe" \
  "$(QUILBE_VM_ACCEL=kvm QUILBE_VM_KVM_DEVICE=$scratch/open QUILBE_VM_QEMU=$scratch/silent vm_accel_choose)" \
  "kvm: forced by QUILBE_VM_ACCEL"
# The real firmware under TCG: the banner the probe waits for is the one
# QEMU's firmware writes.
if command -v qemu-system-x86_64 >/dev/null; then
  check "probe: QEMU's firmware under TCG" "$(vm_accel_probe tcg)" booted
  # Debian's kernel, where the VM test's image has it.
  kernel=$(dirname "$0")/../../build/test/tests/vm/image/vmlinuz
  [ -f "$kernel" ] && check "probe: Debian's kernel under TCG" "$(QUILBE_VM_PROBE_SECONDS=20 vm_accel_probe tcg "$kernel")" booted
else
  echo "skipped: QEMU's firmware under TCG (qemu-system-x86_64 is not installed)"
fi
# No probe left running.
check "no stand-in left behind" "$(pgrep -f "$scratch/s" | grep -c .)" 0
exit "$fail"
