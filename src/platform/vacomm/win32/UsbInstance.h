// SPDX-License-Identifier: MIT
// What a USB device's instance ID tells ("USB\VID_0403&PID_6001\A50285BI"):
// its serial number, where the device has one. Windows makes up an instance
// of its own for a device without one ("5&2c3a1b4&0&1"), and that names no
// serial. Pure.
#pragma once

#include <string>

namespace vacomm::win32 {

// The serial number in a USB device's instance ID; empty for any other ID,
// and for one that Windows made up.
std::string UsbSerialOf(const std::string& instanceId);

} // namespace vacomm::win32
