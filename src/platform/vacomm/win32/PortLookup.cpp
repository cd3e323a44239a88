// SPDX-License-Identifier: MIT
#include "platform/vacomm/PortLookup.h"

#include <string>

namespace vacomm {

std::string SystemDeviceFor(std::int32_t portNum) {
    return "\\\\.\\COM" + std::to_string(portNum);
}

} // namespace vacomm

namespace vacomm {

AdapterNames SystemAdapterNames(const std::string&) {
    return {};
}

} // namespace vacomm
