// SPDX-License-Identifier: MIT
// Runs a callback from the message loop whenever a descriptor is readable:
// a file descriptor where the system has them, nothing else. The watch may be
// destroyed from its own callback.
#pragma once

#include <functional>
#include <memory>

namespace vcl {

class TDescriptorWatch {
public:
    // The descriptor stays the caller's and must outlive the watch. Raises
    // vcl::Exception where the platform cannot watch one.
    TDescriptorWatch(int fd, std::function<void()> onReadable);
    ~TDescriptorWatch();
    TDescriptorWatch(const TDescriptorWatch&) = delete;
    TDescriptorWatch& operator=(const TDescriptorWatch&) = delete;

    struct Platform; // defined by each platform

private:
    std::unique_ptr<Platform> platform_;
};

} // namespace vcl
