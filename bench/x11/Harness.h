// SPDX-License-Identifier: MIT
// The harness: the program under test on our display, its pseudo-terminal,
// the event loop that feeds one and watches the other, and the result rows.
// Its measurements live in files by theme; the run order is in x11_bench.cpp.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "BenchSupport.h"
#include "Pty.h"
#include "x11/Display.h"

namespace bench::x11 {

struct Options {
    std::string quilbe;
    std::string device;
    std::string logDir;
    bool quick = false;
};

class Harness {
public:
    Harness(const Options& options, testsupport::Pty& pty, Xvfb xvfb);
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    int run();

private:
    // Bytes for the pty, written as fast as it takes them, up to `allowed`.
    struct Feed {
        std::string_view data;
        std::size_t allowed = 0; // bytes that may be written by now
        std::size_t written = 0;
        std::vector<Clock::time_point>* writeTimes = nullptr; // per byte, when given
    };
    // The event loop: handles X events, writes what `feed` allows to the pty,
    // calls `tick` every `every`, until done() or the limit. False on the limit.
    bool pump(const std::function<bool()>& done, Clock::duration limit, Feed* feed = nullptr,
              Clock::duration every = std::chrono::hours(1), const std::function<void(Clock::time_point)>& tick = {});

    // Driving the program (x11/Harness.cpp).
    void startQuilbe();
    void quilbeKey(const std::string& keys);
    bool waitPort(bool open);
    void setDelayAndStart(const char* delay);
    double typeBurst(const std::string& text, const std::function<void()>& sample = {});
    double typeWithXdotool(const std::string& text);

    // The measurements, by theme: x11/StartupIdle.cpp, x11/Rates.cpp, x11/Timing.cpp.
    void startup();
    double idle(const char* how);
    void floors();
    void comparison();
    void megabyte();
    void paced();
    void latency();
    void pacing(int delay, std::size_t chars, bool withCpu);

    void row(const std::string& figure, const std::string& measured, const std::string& target, const char* verdict) {
        bench::Row(figure, measured, target, verdict);
        if (std::strcmp(verdict, "MISSED") == 0) ++missed_;
    }

    const Options& o_;
    testsupport::Pty& pty_;
    Xvfb xvfb_;
    std::string log_;
    dev_t ptyDev_ = 0;
    pid_t xvfbPid_ = -1;
    std::unique_ptr<Counter> counter_;
    pid_t quilbe_ = -1;    // `timeout` running the program
    pid_t quilbePid_ = -1; // the program itself
    std::string window_;
    int missed_ = 0;
    double roundTrips_ = 0; // per second, bare, on this server
    double bareRate_ = 0;   // characters per second, their key events sent bare
};

} // namespace bench::x11
