// SPDX-License-Identifier: MIT
// The component's errors: their text, raising them with the errno of the
// failing call, and the errno values that are no failure or not one yet.
#pragma once

#include <cerrno>
#include <exception>
#include <string>

#include "platform/vacomm/VaComm.h"

namespace vacomm::detail {

// "what device: reason", each part only where there is one.
std::string errorText(const std::string& what, int osError, const std::string& device);

EVaCommError vacommError(const std::string& what, int osError, const std::string& device);

[[noreturn]] void raise(const std::string& what, int osError, const std::string& device);

// Modem-line calls on a device without modem lines (a pseudo-terminal, some
// USB adapters): not an error.
bool noModemLines(int osError);

// Why a device that is coming back may not open yet.
bool notReadyYet(int osError);

template <class Call> int retryOnEintr(Call call) {
    int rc;
    do rc = call();
    while (rc < 0 && errno == EINTR);
    return rc;
}

} // namespace vacomm::detail
