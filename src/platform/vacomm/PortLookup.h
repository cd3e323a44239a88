// SPDX-License-Identifier: MIT
// Which device a port number opens: COM n is the n-th serial device found when
// the port is opened, USB adapters first, then Bluetooth serial, then the
// boards' own UARTs (ttyAMA, then the ttyS ports that have a real UART). The
// kernel's console is never taken.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vacomm {

// What the lookup needs of the system, so the ordering rule is testable alone.
struct DeviceProbe {
    // Names of the entries in /dev.
    std::function<std::vector<std::string>()> listDev;
    // True when the kernel reports a UART for a ttyAMA or ttyS device (its type
    // is not 0).
    std::function<bool(const std::string& name)> hasUart;
    // Names of the ttys that are the kernel's console.
    std::function<std::vector<std::string>()> consoleTtys;
};

// The serial devices in COM order, as paths under /dev.
std::vector<std::string> SerialDevices(const DeviceProbe& probe);

// The probe of the running system (reads /dev and /sys only; opens no device).
DeviceProbe SystemDeviceProbe();

// The device for a port number (1-based), or empty.
std::string SystemDeviceFor(std::int32_t portNum);

// Where udev links each USB serial adapter under a name of its own.
inline constexpr char kSerialByIdDir[] = "/dev/serial/by-id";

// The name under which the same adapter comes back after it was unplugged: its
// link in `byIdDir` when it has one (USB adapters do, and their ttyUSB number
// may change), else `device` itself. Reads links only; opens nothing.
std::string StableDevicePath(const std::string& device, const std::string& byIdDir = kSerialByIdDir);

// The USB identity of the tty `name` as the sysfs mounted at `sysRoot` gives
// it: vendor, product and serial number of the USB device it belongs to
// ("USB 0403:6001 serial A50285BI"; no serial part where the device has none).
// Empty when it belongs to no USB device: a pseudo-terminal, a Bluetooth
// binding, a built-in UART, or no such tty.
std::string UsbIdentity(const std::string& name, const std::string& sysRoot = "/sys");

// What the system names of the USB adapter behind a device, as its descriptors
// give them; all empty for a device that is no USB adapter.
struct AdapterNames {
    std::string maker;
    std::string product;
    std::string serial;
    bool operator==(const AdapterNames&) const = default;
};

// The names of the adapter that the device path leads to (links followed), from
// the sysfs mounted at `sysRoot`.
AdapterNames UsbAdapterNames(const std::string& device, const std::string& sysRoot = "/sys");

// The same, as this system tells it.
AdapterNames SystemAdapterNames(const std::string& device);

// A device as this system's users know it: its path on Linux, the port's
// name ("COM5") on Windows.
std::string SystemDisplayName(const std::string& device);

// UsbIdentity of the tty that the device path leads to (links followed).
std::string DeviceIdentity(const std::string& device, const std::string& sysRoot = "/sys");

} // namespace vacomm
