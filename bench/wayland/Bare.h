// SPDX-License-Identifier: MIT
// The floor under our backend on the same compositor: a client that does
// nothing but what the backend cannot avoid. Bare round trips (a sync, its
// answer awaited), and bare key press/release pairs of a virtual keyboard of
// its own (one key, no lookup, one flush and one sync per pair, the same
// window of pairs in flight as the backend's).
#pragma once

#include <wayland-client.h>

#include <cstdint>
#include <deque>
#include <string>

struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;

namespace bench::wayland {

class BareKeyboard {
public:
    // Connects, creates a virtual keyboard with a US keymap.
    explicit BareKeyboard(const std::string& socket);
    ~BareKeyboard();
    BareKeyboard(const BareKeyboard&) = delete;
    BareKeyboard& operator=(const BareKeyboard&) = delete;

    // A sync sent and its answer awaited, nothing else.
    void roundTrip();
    // Press and release of `evdevCode`, one flush and a sync; first waits until
    // fewer than `window` earlier pairs are unanswered.
    void pair(std::uint32_t evdevCode, std::size_t window);
    // Waits until every pair is answered.
    void drain();

private:
    struct Callbacks;
    static constexpr std::size_t kReadAbove = 256;
    void await(std::size_t most);
    void readPending();

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    std::deque<wl_callback*> inFlight_;
};

} // namespace bench::wayland
