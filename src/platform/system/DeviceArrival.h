// SPDX-License-Identifier: MIT
// Waiting for a serial device to appear (an adapter plugged in after login),
// without polling: the callback runs from the message loop whenever the
// system's set of devices may have changed.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace sys {

// Where the system's device nodes appear; what DeviceArrival watches by default.
std::string DeviceFolder();

class DeviceArrival {
public:
    // `folder`: where device nodes appear, on systems that have them.
    DeviceArrival(const std::string& folder, std::function<void()> changed);
    ~DeviceArrival();
    DeviceArrival(const DeviceArrival&) = delete;
    DeviceArrival& operator=(const DeviceArrival&) = delete;

    // False when nothing can be watched; Error() then says why.
    bool Ok() const;
    const std::string& Error() const;

    struct Platform; // defined by each platform

private:
    std::unique_ptr<Platform> platform_;
};

// The device may be opened for reading and writing by this program now (a
// node just made by the kernel belongs to root until udev gives it its group).
bool MayOpen(const std::string& device);

} // namespace sys
