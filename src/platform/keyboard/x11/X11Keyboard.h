// SPDX-License-Identifier: MIT
// The X11 keyboard backend: layout lookup on the X server's live XKB keymap
// and key injection through XTest, over one connection. No X header leaks out.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "keys/Keyboard.h"

namespace keyboard {

class X11Keyboard final : public keys::Keyboard {
public:
    // At most this many characters are on their way to the server, not yet
    // taken by it: a layout switch or a modifier the user presses meanwhile
    // is seen within that many characters. Two keep about one character per
    // switch wrong and the rate far above any line's; more add speed nobody
    // needs and wrong characters (docs/performance.md).
    static constexpr std::size_t kDefaultKeysInFlight = 2;
    static constexpr std::size_t kMaxKeysInFlight = 64;

    // Connects to the display (empty: the session's default display). Raises
    // keys::KeyboardError NoDisplay, NoXTest or NoKeymap. keysInFlight is
    // clamped to 1..kMaxKeysInFlight.
    explicit X11Keyboard(const std::string& display, std::size_t keysInFlight = kDefaultKeysInFlight);
    // Releases Shift and every key still down, then disconnects.
    ~X11Keyboard() override;

    X11Keyboard(const X11Keyboard&) = delete;
    X11Keyboard& operator=(const X11Keyboard&) = delete;

    // Follows layout and group changes of the server before answering: while
    // typing goes on, those it announced before it took our characters but
    // the last keysInFlight; after a pause, all up to now (one round trip).
    keys::KeyScan keyScan(unsigned char ch) override;
    // Raises keys::KeyboardError Io when the connection is broken.
    void send(std::span<const keys::KeyEvent> events) override;
    // Not ready while the user holds a modifier (on any of the server's
    // keyboards): a key sent now would combine with it. Seen as keyScan sees
    // the layout.
    std::int32_t msUntilReady() const override;

    // How often a held modifier is looked at again.
    static constexpr std::int32_t kHeldRecheckMs = 20;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::unique_ptr<keys::Keyboard> CreateX11Keyboard(const std::string& display);

} // namespace keyboard
