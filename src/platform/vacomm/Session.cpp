// SPDX-License-Identifier: MIT
#include "platform/vacomm/Session.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/vacomm/HandOver.h"

namespace vacomm::detail {

void Session::openWaitSet() {
    epoll = posix::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    wake = posix::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake) throw std::system_error(errno, std::generic_category(), "eventfd");
    // Level-triggered, unlike the device: a stop() written before the reader waits still ends its
    // next epoll_wait, until the reader reads the counter.
    watch(wake.get(), EPOLLIN, kWakeTag);
}

void Session::watch(int fd, std::uint32_t events, std::uint64_t tag) {
    epoll_event ev{};
    ev.events = events;
    // epoll_wait gives back only this tag, so the reader tells sources apart by it and never sees
    // `fd`.
    ev.data.u64 = tag;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &ev) < 0)
        throw std::system_error(errno, std::generic_category(), "epoll_ctl");
}

void Session::unwatch(int fd) noexcept {
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void Session::stop() {
    {
        // Set under the mutex and before both wake-ups, so whoever they wake finds the flag
        // already true.
        std::lock_guard lock(mutex);
        stopped = true;
    }
    // The reader may be blocked in a hand-over or in epoll_wait; this ends the first, the eventfd
    // write below the second.
    handedOver.notify_all();
    const std::uint64_t one = 1;
    // Cannot fail short of a counter at its limit, which a handful of
    // writes never reaches.
    [[maybe_unused]] const ssize_t n = ::write(wake.get(), &one, sizeof one);
}

bool Session::isStopped() {
    std::lock_guard lock(mutex);
    return stopped;
}

bool Session::handOver(const std::shared_ptr<Session>& session, Event event) {
    return HandOver(session, std::move(event));
}

} // namespace vacomm::detail
