// Which device a port number opens: COM n is the n-th serial device found when
// the port is opened, USB adapters first, then Bluetooth serial, then the
// ttyS ports that have a real UART. The kernel's console is never taken.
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
    // True when the kernel reports a UART for a ttyS device (its type is not 0).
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

// The name under which the same adapter comes back after it was unplugged: its
// link in `byIdDir` when it has one (USB adapters do, and their ttyUSB number
// may change), else `device` itself. Reads links only; opens nothing.
std::string StableDevicePath(const std::string& device,
                             const std::string& byIdDir = "/dev/serial/by-id");

} // namespace vacomm
