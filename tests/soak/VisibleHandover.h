// SPDX-License-Identifier: MIT
// For the ThreadSanitizer build only: a Dispatcher whose hand-over the
// sanitizer can see. The window's own Dispatcher posts Qt queued calls, and Qt
// (not built with the sanitizer) orders the two threads with atomics it cannot
// see, so every notification would look like a race. This one keeps the calls
// in a mutex-guarded queue and wakes the user-interface thread through an
// eventfd: a mutex and a descriptor, both of which the sanitizer follows.
// Calls run on the user-interface thread, in order, also inside the pause of
// a running notification, as the window's own Dispatcher runs them.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/posix/UniqueFd.h"
#include "platform/vacomm/VaComm.h"

namespace soak {

class VisibleDispatcher final : public vacomm::Dispatcher {
public:
    VisibleDispatcher()
        : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), notifier_(wake_.get(), QSocketNotifier::Read) {
        QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { drain(); });
    }

    void post(std::function<void()> call) override {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
    }

private:
    void drain() {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
        for (;;) {
            std::function<void()> call;
            {
                std::lock_guard lock(mutex_);
                if (calls_.empty()) return;
                call = std::move(calls_.front());
                calls_.pop_front();
            }
            call();
        }
    }

    posix::UniqueFd wake_;
    QSocketNotifier notifier_;
    std::mutex mutex_;
    std::deque<std::function<void()>> calls_;
};

} // namespace soak
