// SPDX-License-Identifier: MIT
// What an observer of bench_wayland received, stamped on arrival, and the
// thread each observer reads on.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "platform/posix/UniqueFd.h"
#include "wayland/Compositor.h"

namespace bench::wayland {

using namespace std::chrono_literals;

// Characters as an observer receives them, stamped on arrival: written by the
// observer's thread, read by the harness's. Indices only grow; a measurement
// starts from the count it found.
class Arrivals {
public:
    Arrivals() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (!wake_) Fail("eventfd");
        times_.resize(kCapacity);
        chars_.resize(kCapacity);
    }

    // Observer's side.
    void add(char ch, Clock::time_point at) {
        const std::size_t i = count_.load(std::memory_order_relaxed);
        if (i < kCapacity) {
            times_[i] = at;
            chars_[i] = ch;
        }
        count_.store(i + 1, std::memory_order_release);
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
    }

    std::size_t count() const { return std::min(count_.load(std::memory_order_acquire), kCapacity); }
    Clock::time_point time(std::size_t i) const { return times_.at(i); }
    char at(std::size_t i) const { return chars_.at(i); }

    // Waits until `n` characters have arrived in all; false at the deadline.
    bool waitFor(std::size_t n, Clock::time_point deadline) const {
        while (count() < n) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline) return false;
            const auto left = deadline - now;
            const timespec ts{static_cast<time_t>(left / 1s), static_cast<long>((left % 1s) / 1ns)};
            pollfd p{wake_.get(), POLLIN, 0};
            if (::ppoll(&p, 1, &ts, nullptr) > 0) {
                std::uint64_t drained = 0;
                [[maybe_unused]] const ssize_t n2 = ::read(wake_.get(), &drained, sizeof drained);
            }
        }
        return true;
    }

    // Waits until `n` have arrived, or none arrived for `quiet`; the count.
    std::size_t settle(std::size_t n, Clock::duration quiet, Clock::duration limit) const {
        const Clock::time_point end = Clock::now() + limit;
        std::size_t seen = count();
        Clock::time_point lastChange = Clock::now();
        while (seen < n && Clock::now() < end) {
            waitFor(seen + 1, std::min(end, Clock::now() + 100ms));
            const std::size_t now = count();
            if (now != seen) {
                seen = now;
                lastChange = Clock::now();
            } else if (Clock::now() - lastChange >= quiet) {
                break;
            }
        }
        return count();
    }

private:
    static constexpr std::size_t kCapacity = std::size_t{1} << 20;
    std::atomic<std::size_t> count_{0};
    std::vector<Clock::time_point> times_;
    std::vector<char> chars_;
    posix::UniqueFd wake_;
};

// A thread that runs `loop(stopFd)` until stopped.
class Worker {
public:
    Worker() : stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (!stop_) Fail("eventfd");
    }
    ~Worker() { join(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void start(std::function<void(int)> loop) {
        thread_ = std::thread([this, loop = std::move(loop)] { loop(stop_.get()); });
    }
    void join() {
        if (!thread_.joinable()) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
        thread_.join();
    }

private:
    posix::UniqueFd stop_;
    std::thread thread_;
};

} // namespace bench::wayland
