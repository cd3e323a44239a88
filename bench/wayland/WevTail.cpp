// SPDX-License-Identifier: MIT
#include "wayland/WevTail.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace bench::wayland {

// Finds the file behind wev's standard output through /proc and follows it on a worker thread,
// turning log lines into timed arrivals. The loop buffers what the file has grown by, hands each
// complete line to the parser with the time of that wake-up, and then publishes how many bytes
// were taken. A key spans two lines: a press line arms the parser and the next line supplies the
// character. The worker starts last because the loop uses both descriptors at once.
WevTail::WevTail(pid_t wev) {
    char target[PATH_MAX] = {};
    const std::string link = "/proc/" + std::to_string(wev) + "/fd/1";
    const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    if (len <= 0) Fail("cannot find wev's log through " + link);
    path_.assign(target, static_cast<std::size_t>(len));
    file_ = posix::UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    notify_ = posix::UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!file_ || !notify_ || ::inotify_add_watch(notify_.get(), path_.c_str(), IN_MODIFY) < 0)
        Fail("cannot follow " + path_);
    worker_.start([this](int stop) { loop(stop); });
}

void WevTail::loop(int stop) {
    std::string pending;
    char buf[1 << 16];
    for (;;) {
        pollfd fds[2] = {{stop, POLLIN, 0}, {notify_.get(), POLLIN, 0}};
        const bool precise = precise_.load(std::memory_order_relaxed);
        // The timeout catches a change whose event was merged away.
        const timespec wait{0, precise ? 50'000'000L : 1'000'000L};
        if (::ppoll(fds, precise ? 2 : 1, &wait, nullptr) < 0 && errno != EINTR) return;
        const Clock::time_point now = Clock::now();
        if (fds[0].revents) return;
        // Events are emptied before the file is read. A write that lands in between leaves a new
        // event for the next ppoll; the other way round, its event could be discarded with its
        // bytes still unread.
        while (::read(notify_.get(), buf, sizeof buf) > 0) {
        }
        for (;;) {
            const ssize_t n = ::read(file_.get(), buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            line(std::string_view(pending).substr(start, nl - start), now);
        // An unfinished line waits for its rest: with "ab\ncd" pending, "cd" stays and the offset
        // grows by 3.
        pending.erase(0, start);
        offset_.fetch_add(start, std::memory_order_release);
    }
}

// "[14:     wl_keyboard] key: serial: 17; time: 0; key: 38; state: 1 (pressed)"
// then "                      sym: a            (97), utf8: 'a'".
void WevTail::line(std::string_view l, Clock::time_point now) {
    if (l.starts_with("[")) {
        const bool key = l.find("wl_keyboard] key:") != std::string_view::npos;
        pressPending_ = key && l.find("state: 1 (pressed)") != std::string_view::npos;
        return;
    }
    if (!pressPending_) return;
    pressPending_ = false;
    const std::size_t at = l.find("utf8: '");
    // The pattern is 7 characters long, so the typed one is at + 7, and something must still
    // follow it.
    if (at == std::string_view::npos || at + 8 >= l.size()) return;
    const char ch = l[at + 7];
    if (ch != '\'') arrivals_.add(ch, now); // '' : a modifier key
}

} // namespace bench::wayland
