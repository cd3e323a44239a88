// SPDX-License-Identifier: MIT
// A Dispatcher for the serial component's tests on every platform: a
// thread-safe queue of calls, run on the thread that asks for them, the
// user-interface thread of these tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/vacomm/VaComm.h"

namespace testsupport {

using namespace std::chrono_literals;

// Bound on waits for something that must happen; only reached when the code
// under test is broken, so it is generous.
inline constexpr std::chrono::milliseconds kLiveness = 10s;
// How long to watch for something that must not happen.
inline constexpr std::chrono::milliseconds kSettle = 250ms;

class QueueDispatcher : public vacomm::Dispatcher {
public:
    void post(std::function<void()> call) override;

    // Runs calls until `done` holds, looking at it at least every few
    // milliseconds (it may come about outside these calls); false when it
    // did not within `bound`.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = kLiveness);
    // Waits until a call is queued, without running it.
    bool waitQueued(std::chrono::milliseconds bound = kLiveness);
    // Runs every call that is queued or arrives within `window`; how many ran.
    std::size_t runFor(std::chrono::milliseconds window = kSettle);
    // Runs the calls queued now; how many ran.
    std::size_t runQueued();
    std::size_t queued() const;
    std::size_t posted() const;

private:
    std::function<void()> take(std::chrono::steady_clock::time_point deadline);

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::function<void()>> calls_;
    std::size_t posted_ = 0;
};

} // namespace testsupport
