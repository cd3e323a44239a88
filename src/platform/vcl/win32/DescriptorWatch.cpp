// SPDX-License-Identifier: MIT
#include "platform/vcl/DescriptorWatch.h"

#include "platform/vcl/SysUtils.h"

namespace vcl {

// Windows hands out handles, not descriptors; its serial component waits on
// its own overlapped reads instead.
struct TDescriptorWatch::Platform {};

TDescriptorWatch::TDescriptorWatch(int /*fd*/, std::function<void()> /*onReadable*/) {
    throw Exception("Windows has no file descriptors to watch");
}

TDescriptorWatch::~TDescriptorWatch() = default;

} // namespace vcl
