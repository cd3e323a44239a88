// SPDX-License-Identifier: MIT
// Which Windows port is COM 1 and which COM 2: the ports COM1 and COM2 where
// the machine has them; a number the machine lacks is filled by the other
// ports present, in the order of their numbers. So a single USB adapter at
// COM5 is COM 1, and COM1 with an adapter at COM4 are COM 1 and COM 2.
// Pure: the list of ports present comes from PortLookup.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vacomm::win32 {

// The port names ("COM5") for COM 1 and COM 2, empty where there is none.
// Names that are no COM port ("CNCA0") and repeats are ignored; case is not
// significant, and the names given back are in upper case.
std::array<std::string, 2> ChoosePorts(const std::vector<std::string>& present);

// The device path that opens a port name: "\\.\COM5".
std::string DevicePath(const std::string& portName);

} // namespace vacomm::win32
