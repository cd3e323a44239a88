// SPDX-License-Identifier: MIT
// The keyboard backend for Wayland compositors that offer a virtual keyboard
// (the wlroots family: labwc, Wayfire, sway, Hyprland, river, cage): the
// layout is the one the compositor announces for the seat, and the same
// keymap is uploaded to the virtual keyboard, so each key code means to the
// receiving client what the lookup said. Needs no privilege and no set-up.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "keys/Keyboard.h"

namespace keyboard {

class WaylandKeyboard final : public keys::Keyboard {
public:
    // With fewer a client that reads at once was dropped more often in
    // bench_wayland; more did not help (docs/performance.md).
    static constexpr std::uint32_t kKeysInFlight = 8;

    // Connects to the compositor (empty: the session's WAYLAND_DISPLAY), takes
    // the seat's keymap (the system's configured layout when the seat has
    // none) and creates the virtual keyboard with it. Raises
    // keys::KeyboardError NoCompositor, NoVirtualKeyboard or NoKeymap.
    // At most keysInFlight characters are sent that the compositor has not
    // yet been seen to take; after the socket was full, all are waited for.
    explicit WaylandKeyboard(const std::string& display, std::uint32_t keysInFlight = kKeysInFlight);
    // Releases every key still down, waits for the compositor to take that,
    // then disconnects.
    ~WaylandKeyboard() override;
    WaylandKeyboard(const WaylandKeyboard&) = delete;
    WaylandKeyboard& operator=(const WaylandKeyboard&) = delete;

    // Follows keymap and layout changes of the seat before answering.
    keys::KeyScan keyScan(unsigned char ch) override;
    // Raises keys::KeyboardError Io when the compositor has gone or does not
    // answer.
    void send(std::span<const keys::KeyEvent> events) override;
    // A fresh virtual keyboard's keymap reaches clients a moment after it is
    // made (XWayland drops keys that come sooner).
    std::int32_t msUntilReady() const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::unique_ptr<keys::Keyboard> CreateWaylandKeyboard(const std::string& display);

// True when a compositor answers on the named Wayland display (empty: the
// default one) and offers the virtual keyboard. Connects for one round trip;
// creates nothing.
bool DisplayOffersVirtualKeyboard(const std::string& display);

} // namespace keyboard
