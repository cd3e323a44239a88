// SPDX-License-Identifier: MIT
// wev's log read as it grows, for bench_wayland: each key press stamped when
// its line comes in.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <string_view>

#include "wayland/Arrivals.h"

namespace bench::wayland {

// Follows wev's log (its standard output, line-buffered) through inotify and
// stamps each key press that yields text when its sym line comes in.
class WevTail {
public:
    explicit WevTail(pid_t wev);
    ~WevTail() { worker_.join(); }

    const Arrivals& arrivals() const { return arrivals_; }
    // Precise: woken by every write of wev's (inotify), for latencies. Else the
    // log is read every millisecond: a wake-up per line would take a processor
    // from wev itself while it is busy.
    void setPrecise(bool precise) { precise_.store(precise, std::memory_order_relaxed); }
    // Bytes of the log taken so far, up to the end of the last complete line.
    std::size_t offset() const { return offset_.load(std::memory_order_acquire); }

private:
    void loop(int stop);
    // One complete line of the log, read at `now`.
    void line(std::string_view l, Clock::time_point now);

    std::string path_;
    posix::UniqueFd file_;
    posix::UniqueFd notify_;
    Arrivals arrivals_;
    std::atomic<std::size_t> offset_{0};
    std::atomic<bool> precise_{false};
    bool pressPending_ = false;
    Worker worker_; // last: stopped before the rest goes
};

} // namespace bench::wayland
