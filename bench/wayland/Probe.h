// SPDX-License-Identifier: MIT
// bench_wayland's own observing client: a plain window whose key presses are
// decoded by the compositor's keymap and stamped when read off the socket.
#pragma once

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <string>

#include "wayland/Arrivals.h"
#include "xdg-shell-client-protocol.h"

namespace bench::wayland {

// A window of its own (app_id given) whose keyboard events are decoded with
// the keymap the compositor sends and stamped when they are read off the
// socket, on a thread of its own.
class Probe {
public:
    Probe(const std::string& socket, std::string appId);
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    std::string criteria() const { return "[app_id=\"^" + appId_ + "$\"]"; }
    const Arrivals& arrivals() const { return arrivals_; }
    // From the next event on, reads nothing until `until`: a client that is busy.
    void stallUntil(Clock::time_point until) { stallUntil_.store(until, std::memory_order_release); }
    // The compositor has dropped the connection.
    bool broken() const { return broken_.load(std::memory_order_acquire); }

private:
    // The listeners of its Wayland objects.
    struct Callbacks;
    void loop(int stop);
    wl_buffer* whiteBuffer(int width, int height);

    std::string appId_;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_compositor* compositor_ = nullptr;
    wl_shm* shm_ = nullptr;
    wl_seat* seat_ = nullptr;
    xdg_wm_base* wmBase_ = nullptr;
    wl_surface* surface_ = nullptr;
    xdg_surface* xdgSurface_ = nullptr;
    xdg_toplevel* toplevel_ = nullptr;
    wl_buffer* buffer_ = nullptr;
    wl_keyboard* keyboard_ = nullptr;
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    xkb_state* state_ = nullptr;
    Clock::time_point now_{};
    std::atomic<Clock::time_point> stallUntil_{};
    std::atomic<bool> broken_{false};
    Arrivals arrivals_;
    Worker worker_; // last: stopped before the rest goes
};

} // namespace bench::wayland
