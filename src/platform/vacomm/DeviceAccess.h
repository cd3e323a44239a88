// SPDX-License-Identifier: MIT
// Taking a device and giving it back: opened exclusively, the line settings
// applied and read back, the modem lines raised; and the reverse.
#pragma once

#include <functional>
#include <string>

#include "platform/posix/UniqueFd.h"
#include "platform/vacomm/LineTermios.h"

namespace vacomm::detail {

using posix::UniqueFd;

// The device held exclusively while it is being set up; on a failure before
// it is handed over, the exclusive mark is taken back and the descriptor
// closed (which drops the flock).
class DeviceGuard {
public:
    explicit DeviceGuard(UniqueFd fd) : fd_(std::move(fd)) {}
    DeviceGuard(const DeviceGuard&) = delete;
    DeviceGuard& operator=(const DeviceGuard&) = delete;
    ~DeviceGuard();
    int get() const { return fd_.get(); }
    void markExclusive() { exclusive_ = true; }
    UniqueFd release() {
        exclusive_ = false;
        return std::move(fd_);
    }

private:
    UniqueFd fd_;
    bool exclusive_ = false;
};

// Applies the line settings to an open terminal and reads them back; a
// setting the device does not hold fails, RTS/CTS flow control excepted.
void configure(int fd, const LineSettings& settings, const std::string& device);

// Opens `device` exclusively and sets it up; raises EVaCommError with the errno
// of the failing call and leaves nothing held on failure. When `admit`
// refuses the descriptor just opened, it is closed untouched and the result
// is empty.
UniqueFd openDevice(const std::string& device, const LineSettings& settings,
                    const std::function<bool(int fd)>& admit = {});

// The first step of a release that failed; osError 0 when none did.
struct ReleaseFailure {
    const char* what = "";
    int osError = 0;
};

// Discards pending input and output, drops DTR and RTS, gives up exclusive
// use and the flock and closes `fd`: every step runs whatever the one before
// did, so the device is released in any case.
ReleaseFailure releaseDevice(UniqueFd& fd);

} // namespace vacomm::detail
