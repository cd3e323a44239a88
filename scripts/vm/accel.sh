# SPDX-License-Identifier: MIT
# Sourced by scripts/vm/qemu: which accelerator boots the guest. KVM only once
# a probe has seen it run guest code: on a nested host /dev/kvm may be there
# and read-writable while QEMU with KVM starts and its guest never runs a
# single instruction, or runs the firmware and hangs in the kernel's first
# steps. Without a kernel the probe waits for the banner QEMU's firmware
# writes to the debug port within milliseconds of the first instruction; given
# the guest's kernel (QUILBE_VM_KERNEL), for the kernel's first line on the
# serial console.
#   vm_accel_choose   prints "<accel>: <reason>"; QUILBE_VM_ACCEL=kvm|tcg
#                     forces a choice.

# Read at each call, so that a test can change them: the device, QEMU, and
# the seconds the probe gives the firmware (a working KVM needs well under
# one).
vm_kvm_device() { echo "${QUILBE_VM_KVM_DEVICE:-/dev/kvm}"; }
vm_probe_seconds() { echo "${QUILBE_VM_PROBE_SECONDS:-5}"; }

# The decision alone, from what was found:
#   $1 forced:  "", kvm, tcg or anything else (ignored, said so)
#   $2 device:  missing, denied or usable
#   $3 probe:   booted, silent, failed, or none (not run)
#   $4 detail:  what the probe saw, for the reason
vm_accel_decide() {
  local forced=$1 device=$2 probe=$3 detail=${4:-} node
  node=$(vm_kvm_device)
  case $forced in
    kvm) echo "kvm: forced by QUILBE_VM_ACCEL"; return ;;
    tcg) echo "tcg: forced by QUILBE_VM_ACCEL"; return ;;
    "") ;;
    *) forced=" (QUILBE_VM_ACCEL=$forced is neither kvm nor tcg)" ;;
  esac
  case $device in
    missing) echo "tcg: no $node$forced"; return ;;
    denied) echo "tcg: $node may not be read and written$forced"; return ;;
  esac
  case $probe in
    booted) echo "kvm: a probe guest ran under KVM$forced" ;;
    silent) echo "tcg: $node is there, but a probe guest showed no sign of life within $(vm_probe_seconds) s (a nested host?)$forced" ;;
    failed) echo "tcg: QEMU could not start with KVM: ${detail:-no reason given}$forced" ;;
    *) echo "tcg: KVM was not probed$forced" ;;
  esac
}

vm_accel_device() {
  local VM_KVM_DEVICE
  VM_KVM_DEVICE=$(vm_kvm_device)
  if [ ! -e "$VM_KVM_DEVICE" ]; then
    echo missing
  elif [ -r "$VM_KVM_DEVICE" ] && [ -w "$VM_KVM_DEVICE" ]; then
    echo usable
  else
    echo denied
  fi
}

# Starts the firmware, or the kernel $2 when given, under accelerator $1 and
# waits for its first words. Prints booted, silent or "failed <QEMU's first
# line of complaint>".
vm_accel_probe() {
  local accel=$1 kernel=${2:-} dir pid status=silent waited=0 limit sign=. memory=32 guest
  limit=$(($(vm_probe_seconds) * 10))
  dir=$(mktemp -d "${TMPDIR:-/tmp}/quilbe-accel.XXXXXX")
  : >"$dir/banner"
  guest=(-chardev file,id=banner,path="$dir/banner" -device isa-debugcon,iobase=0x402,chardev=banner)
  if [ -n "$kernel" ]; then
    # No root file system: the kernel speaks, then panics and QEMU ends.
    memory=256
    guest=(-kernel "$kernel" -append "earlycon=uart8250,io,0x3f8 panic=-1"
      -chardev file,id=banner,path="$dir/banner" -serial chardev:banner)
    sign="Linux version"
  fi
  "${QUILBE_VM_QEMU:-qemu-system-x86_64}" -M q35 -accel "$accel" -m "$memory" -nodefaults -display none -no-reboot \
    "${guest[@]}" </dev/null >"$dir/out" 2>&1 &
  pid=$!
  # Tenths of a second, so a working KVM costs almost nothing.
  while [ "$waited" -lt "$limit" ]; do
    if grep -q "$sign" "$dir/banner"; then status=booted; break; fi
    if ! kill -0 "$pid" 2>/dev/null; then
      status="failed $(grep -m1 . "$dir/out" | tr -d '\r')"
      break
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  # A banner written just as QEMU ended still counts.
  case $status in failed*) grep -q "$sign" "$dir/banner" && status=booted ;; esac
  vm_accel_end "$pid"
  rm -rf "$dir"
  echo "$status"
}

# Ends the probe's QEMU, by force if it does not go, and never waits for
# good: a process stuck in the kernel's KVM may outlive even SIGKILL.
vm_accel_end() {
  local pid=$1 signal tries
  for signal in TERM KILL; do
    kill -s "$signal" "$pid" 2>/dev/null || break
    for tries in 1 2 3 4 5 6 7 8 9 10; do
      kill -0 "$pid" 2>/dev/null || break 2
      sleep 0.1
    done
  done
  kill -0 "$pid" 2>/dev/null || wait "$pid" 2>/dev/null
  return 0
}

vm_accel_choose() {
  local forced=${QUILBE_VM_ACCEL:-} device probe=none detail=""
  device=$(vm_accel_device)
  if [ "$forced" != kvm ] && [ "$forced" != tcg ] && [ "$device" = usable ]; then
    probe=$(vm_accel_probe kvm "${QUILBE_VM_KERNEL:-}")
    case $probe in failed*) detail=${probe#failed }; probe=failed ;; esac
  fi
  vm_accel_decide "$forced" "$device" "$probe" "$detail"
}
