// SPDX-License-Identifier: MIT
// The component's errors on Windows: their text, with the system's words and
// number for the Win32 error of the failing call.
#pragma once

#include <windows.h>

#include <exception>
#include <string>

#include "platform/vacomm/VaComm.h"

namespace vacomm::win32 {

// "what device: reason (error n)", each part only where there is one.
std::string errorText(const std::string& what, DWORD osError, const std::string& device);

EVaCommError vacommError(const std::string& what, DWORD osError, const std::string& device);

[[noreturn]] void raise(const std::string& what, DWORD osError, const std::string& device);

// raise() with the calling thread's last error.
[[noreturn]] void raiseLast(const std::string& what, const std::string& device);

// Modem-line calls on a port without modem lines (a pseudo-terminal under
// wine, some virtual ports): not an error.
bool noModemLines(DWORD osError);

} // namespace vacomm::win32
