// SPDX-License-Identifier: MIT
#include "QueueDispatcher.h"

#include <algorithm>
#include <utility>

namespace testsupport {

// Calls posted from other threads go through one mutex-guarded deque and run on the thread that
// calls runUntil, runFor or runQueued, which pull them out one at a time through take. The lock is
// released before a call runs, so a running call may itself post. take gives back an empty
// function when its deadline passes with nothing queued.
void QueueDispatcher::post(std::function<void()> call) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        ++posted_;
    }
    arrived_.notify_all();
}

std::function<void()> QueueDispatcher::take(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_until(lock, deadline, [&] { return !calls_.empty(); })) return {};
    std::function<void()> call = std::move(calls_.front());
    calls_.pop_front();
    return call;
}

bool QueueDispatcher::runUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now > deadline) return false;
        // The cap at deadline keeps the last wait from overrunning bound.
        if (std::function<void()> call = take(std::min(deadline, now + 5ms))) call();
    }
    return true;
}

bool QueueDispatcher::waitQueued(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, bound, [&] { return !calls_.empty(); });
}

std::size_t QueueDispatcher::runFor(std::chrono::milliseconds window) {
    const auto deadline = std::chrono::steady_clock::now() + window;
    std::size_t ran = 0;
    while (std::function<void()> call = take(deadline)) {
        call();
        ++ran;
    }
    return ran;
}

std::size_t QueueDispatcher::runQueued() {
    std::size_t ran = 0;
    // The count is read once, so calls posted by these calls stay queued: with two queued and the
    // first posting a third, two run and one remains.
    for (std::size_t n = queued(); n > 0; --n) {
        std::function<void()> call = take(std::chrono::steady_clock::now());
        if (!call) break;
        call();
        ++ran;
    }
    return ran;
}

std::size_t QueueDispatcher::queued() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
}

std::size_t QueueDispatcher::posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
}

} // namespace testsupport
