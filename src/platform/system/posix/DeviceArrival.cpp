// SPDX-License-Identifier: MIT
// Device nodes appear in a folder (/dev): inotify on it, read from the
// message loop.
#include "platform/system/DeviceArrival.h"

#include <unistd.h>

#include <cstring>
#include <utility>

#include "platform/posix/DirectoryWatch.h"
#include "platform/vcl/DescriptorWatch.h"

namespace sys {

// Turns events on a directory into calls of `changed`: the constructor starts a directory watch
// and hands its descriptor to a loop watch, or keeps the error text when that fails, and Ok tells
// the two apart by whether `watch` is set.
std::string DeviceFolder() {
    return "/dev";
}

struct DeviceArrival::Platform {
    explicit Platform(const std::string& folder) : directory(folder) {}
    posix::DirectoryWatch directory;
    // Declared after `directory` so that it is destroyed first, before the descriptor it watches
    // is closed.
    std::unique_ptr<vcl::TDescriptorWatch> watch;
    std::string error;
};

DeviceArrival::DeviceArrival(const std::string& folder, std::function<void()> changed)
    : platform_(std::make_unique<Platform>(folder)) {
    Platform& p = *platform_;
    if (!p.directory.ok()) {
        p.error = std::strerror(p.directory.error());
        return;
    }
    p.watch = std::make_unique<vcl::TDescriptorWatch>(p.directory.fd(), [&p, changed = std::move(changed)] {
        // Emptied before the callback, so an entry that comes while it runs makes the descriptor
        // readable again.
        p.directory.consume();
        changed();
    });
}

DeviceArrival::~DeviceArrival() = default;

bool DeviceArrival::Ok() const {
    return platform_->watch != nullptr;
}

const std::string& DeviceArrival::Error() const {
    return platform_->error;
}

bool MayOpen(const std::string& device) {
    return ::access(device.c_str(), R_OK | W_OK) == 0;
}

} // namespace sys
