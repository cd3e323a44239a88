# SPDX-License-Identifier: MIT
# Sourced by the virtual machine's scripts: what the guest is made of and how
# long it may take, in one place.

# Debian's kernel: the meta package names the exact image package to fetch.
VM_KERNEL_META=linux-image-amd64

# Modules the guest loads, in dependency order (busybox insmod reads no
# modules.dep): the USB host controller and the serial adapters' drivers, the
# virtual keyboard and the event devices, then virtio and 9p for the host's
# file system.
VM_MODULES=(
  usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio cdc-acm
  uinput evdev
  virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci
  netfs fscache 9pnet 9pnet_virtio 9p
)

# Guest memory (MiB) and processors: enough for the sanitized test programs
# and the program's Qt.
VM_MEMORY=1024
VM_CPUS=2

# Wall clock for one whole run, boot to power-off, in seconds. A boot takes
# about 20 s under TCG; the guest's tests about a minute more. The host's
# test reads this line.
VM_LIMIT=420

# Where fetched kernel packages are kept between runs.
VM_CACHE=${QUILBE_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quilbe/vm}
