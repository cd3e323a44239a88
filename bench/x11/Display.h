// SPDX-License-Identifier: MIT
// The X side of bench_x11: the virtual display, our counting X client, and the
// check that the device file we cover belongs to a private mount namespace.
#pragma once

#include <sys/types.h>

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BenchSupport.h"
#include "XServer.h"

namespace bench::x11 {

// The server (the tests' own, tests/support/XServer.h), ended when it goes.
using testsupport::Xvfb;

// Starts Xvfb on a free display number, at the normal priority, and waits
// until it takes clients.
Xvfb StartXvfb(const std::string& log);

// Our X client: a window that takes the keyboard focus, decodes each key press
// by the server's keymap and compares it with the text it expects. It also
// watches the root window for top-level windows being mapped.
class Counter {
public:
    explicit Counter(const std::string& display);
    ~Counter();
    Counter(const Counter&) = delete;
    Counter& operator=(const Counter&) = delete;

    int fd() const { return xcb_get_file_descriptor(conn_); }
    xkb_keymap* keymap() const { return keymap_; }

    bool takeFocus();

    // From now on each decoded character is checked against `text` and its
    // time of arrival kept.
    void expect(std::string text);
    std::size_t received() const { return received_; }
    std::size_t mismatches() const { return mismatches_; }
    std::size_t stray() const { return stray_; }
    Clock::time_point time(std::size_t i) const { return times_.at(i); }
    // The X server's own time stamp of the key press, in its milliseconds.
    xcb_timestamp_t serverTime(std::size_t i) const { return serverTimes_.at(i); }

    void forgetMaps() { mapped_.reset(); }
    const std::optional<std::pair<xcb_window_t, Clock::time_point>>& mapped() const { return mapped_; }

    // Handles everything waiting, without blocking.
    void drain();

private:
    void handle(const xcb_generic_event_t& ev, Clock::time_point now);

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_window_t window_ = 0;
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    std::string expected_;
    std::size_t received_ = 0;
    std::size_t mismatches_ = 0;
    std::size_t stray_ = 0;
    std::vector<Clock::time_point> times_;
    std::vector<xcb_timestamp_t> serverTimes_;
    std::optional<std::pair<xcb_window_t, Clock::time_point>> mapped_;
};

// The device file must be ours to cover: inside a mount namespace other than
// the one bench/in-namespace.sh was started in, a plain file under a /dev of
// our own, never a real serial line.
void CheckDevice(const std::string& device);

} // namespace bench::x11
