// SPDX-License-Identifier: MIT
// A key held on a keyboard device of its own, as a user holds one on the real
// keyboard: every XTest client shares the server's one XTest device, and X
// keeps the key state per device, so a release sent through XTest does not
// lift a key held here.
#pragma once

#include <cstdint>
#include <string>

#include <xcb/xcb.h>

namespace testsupport {

class OtherXKeyboard {
public:
    explicit OtherXKeyboard(const std::string& display);
    ~OtherXKeyboard();
    OtherXKeyboard(const OtherXKeyboard&) = delete;
    OtherXKeyboard& operator=(const OtherXKeyboard&) = delete;

    // The slave keyboard the server was started with (Xvfb's own), not the
    // XTest one; empty `why()` when found.
    bool found() const { return device_ != 0; }
    const std::string& why() const { return why_; }
    const std::string& deviceName() const { return name_; }

    // Each returns once the server has taken the event.
    void press(std::uint8_t keycode);
    void release(std::uint8_t keycode);

private:
    void fake(std::uint8_t offset, std::uint8_t keycode);

    xcb_connection_t* conn_;
    xcb_window_t root_ = 0;
    std::uint8_t firstEvent_ = 0;
    std::uint16_t device_ = 0;
    std::string name_;
    std::string why_;
};

} // namespace testsupport
