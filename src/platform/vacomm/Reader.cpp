// SPDX-License-Identifier: MIT
#include "platform/vacomm/Reader.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/vacomm/DeviceWatch.h"
#include "platform/vacomm/Errors.h"
#include "platform/vacomm/HandOver.h"

namespace vacomm::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Rounded up, so the wait never wakes before the time and spins.
int millisecondsUntil(Clock::time_point when) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, std::numeric_limits<int>::max()));
}

void readerLoop(const std::shared_ptr<Session>& keep) {
    Session& session = *keep;
    std::optional<DeviceWatch> watch;
    bool watchFailed = false;
    std::array<epoll_event, 4> events;
    for (;;) {
        bool lost;
        bool more;
        std::optional<Clock::time_point> retryAt;
        {
            std::lock_guard lock(session.mutex);
            if (session.stopped) return;
            lost = session.lost;
            more = std::exchange(session.more, false);
            retryAt = session.retryAt;
        }
        if (lost && !watch && !watchFailed) {
            try {
                watch.emplace(session.returnPath);
                session.watch(watch->fd(), EPOLLIN, kWatchTag);
            } catch (...) {
                watch.reset();
                watchFailed = true;
                // Without a watch only Close can end the wait.
                if (!Session::handOver(keep, Event{Event::Failure, false, std::current_exception()})) return;
                continue;
            }
            // It may be back already, before the watch was in place.
            if (!Session::handOver(keep, Event{Event::Reopen})) return;
            continue;
        }
        if (!lost) {
            watch.reset(); // closing the inotify descriptor drops it from epoll
            watchFailed = false;
        }

        // With bytes left behind, only take what came meanwhile: an edge of
        // new bytes then joins that notification instead of raising its own.
        int timeout = more ? 0 : -1;
        if (lost && retryAt) timeout = millisecondsUntil(*retryAt);
        const int n = ::epoll_wait(session.epoll.get(), events.data(), static_cast<int>(events.size()), timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "epoll_wait");
        }
        session.wakeups.fetch_add(1);

        bool arrival = more;
        bool hangup = false;
        bool mayBeBack = false;
        for (int i = 0; i < n; ++i) {
            switch (events[static_cast<std::size_t>(i)].data.u64) {
            case kWakeTag: {
                std::uint64_t count;
                [[maybe_unused]] const ssize_t r = ::read(session.wake.get(), &count, sizeof count);
                break;
            }
            case kDeviceTag:
                arrival = true;
                if (events[static_cast<std::size_t>(i)].events & (EPOLLHUP | EPOLLERR)) hangup = true;
                break;
            case kWatchTag:
                if (watch && watch->consume()) mayBeBack = true;
                break;
            }
        }
        const bool retryDue = lost && retryAt && Clock::now() >= *retryAt;
        if (arrival) {
            if (!Session::handOver(keep, Event{Event::PortEvent, hangup})) return;
        } else if (mayBeBack || retryDue) {
            {
                std::lock_guard lock(session.mutex);
                session.retryAt.reset();
            }
            if (!Session::handOver(keep, Event{mayBeBack ? Event::Reopen : Event::RetryReopen})) return;
        }
    }
}

} // namespace

// By value: the thread's own reference keeps the session alive as long as it runs.
void readerMain(std::shared_ptr<Session> session) noexcept { // NOLINT(performance-unnecessary-value-param)
    RunReader<Event>(session, readerLoop);
}

} // namespace vacomm::detail
