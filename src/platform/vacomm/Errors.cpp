// SPDX-License-Identifier: MIT
#include "platform/vacomm/Errors.h"

#include "platform/log/Log.h"

#include <system_error>

namespace vacomm::detail {

// A phrase may end in its own colon: "The device is in use:" with EWOULDBLOCK on /dev/ttyS0 gives
// "The device is in use: /dev/ttyS0: " and the system's message.
std::string errorText(const std::string& what, int osError, const std::string& device) {
    std::string text = what;
    if (!device.empty()) text += " " + device;
    if (osError != 0) text += ": " + std::generic_category().message(osError);
    return text;
}

EVaCommError vacommError(const std::string& what, int osError, const std::string& device) {
    return EVaCommError(errorText(what, osError, device), osError, device);
}

void raise(const std::string& what, int osError, const std::string& device) {
    throw vacommError(what, osError, device);
}

bool noModemLines(int osError) {
    return osError == ENOTTY || osError == EINVAL;
}

bool notReadyYet(int osError) {
    switch (osError) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case EIO:
    case EACCES:
    case EPERM:
    case EBUSY:
    // What openDevice's non-blocking flock fails with while someone else holds the lock; EBUSY is
    // also what RefuseOtherHolders raises. Both can pass once the holder lets go.
    case EWOULDBLOCK: return true;
    default: return false;
    }
}

} // namespace vacomm::detail
