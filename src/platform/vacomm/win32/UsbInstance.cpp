// SPDX-License-Identifier: MIT
#include "platform/vacomm/win32/UsbInstance.h"

#include <algorithm>
#include <cctype>

namespace vacomm::win32 {

std::string UsbSerialOf(const std::string& instanceId) {
    std::string upper = instanceId;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Only the prefix is compared in upper case; the serial is cut from the original, so its case
    // survives.
    if (!upper.starts_with("USB\\VID_")) return {};
    const auto last = instanceId.rfind('\\');
    // A single backslash means there is no instance part, as in "USB\VID_0403&PID_6001".
    if (last == std::string::npos || last == instanceId.find('\\')) return {};
    const std::string serial = instanceId.substr(last + 1);
    if (serial.empty() || serial.find('&') != std::string::npos) return {};
    return serial;
}

} // namespace vacomm::win32
