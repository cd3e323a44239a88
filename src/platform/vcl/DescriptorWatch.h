// SPDX-License-Identifier: MIT
// Runs a callback from the message loop whenever a descriptor is readable.
// The watch may be destroyed from its own callback.
#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace vcl {

class TDescriptorWatch {
public:
    // The descriptor stays the caller's and must outlive the watch.
    TDescriptorWatch(int fd, std::function<void()> onReadable);
    ~TDescriptorWatch();
    TDescriptorWatch(const TDescriptorWatch&) = delete;
    TDescriptorWatch& operator=(const TDescriptorWatch&) = delete;

private:
    struct State;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::shared_ptr<State> state_;
};

} // namespace vcl
