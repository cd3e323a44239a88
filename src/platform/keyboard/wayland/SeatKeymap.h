// SPDX-License-Identifier: MIT
// The layout a Wayland session types with, as its compositor announces it to
// every client: the seat's keymap and its current layout (group). Backends
// that do not upload a keymap of their own (the remote-desktop portal,
// uinput) read it here, since the compositor, not /etc, turns their keys into
// characters.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <xkbcommon/xkbcommon.h>

namespace keyboard {

class SeatKeymap {
public:
    // Connects to the compositor (empty: the session's WAYLAND_DISPLAY) and
    // waits, at most `limit`, for the seat's keymap: a headless seat has none
    // until a keyboard appears. Raises keys::KeyboardError NoCompositor.
    explicit SeatKeymap(const std::string& display, std::chrono::milliseconds limit = std::chrono::milliseconds(500));
    ~SeatKeymap();
    SeatKeymap(const SeatKeymap&) = delete;
    SeatKeymap& operator=(const SeatKeymap&) = delete;

    // Takes in what the compositor announced since, without waiting; true
    // when the keymap or the group changed. A lost connection keeps the last.
    bool follow();

    // Null while the seat has announced none.
    xkb_keymap* keymap() const;
    xkb_layout_index_t group() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace keyboard
