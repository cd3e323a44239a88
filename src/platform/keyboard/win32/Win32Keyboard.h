// SPDX-License-Identifier: MIT
// The Windows keyboard backend: the layout lookup is the system's key scan in
// the layout of the window that has the focus, and the key events go into the
// system's input stream, which delivers them to that window. No Windows
// header leaks out.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <span>

#include "keys/Keyboard.h"

namespace keyboard {

class Win32Keyboard final : public keys::Keyboard {
public:
    Win32Keyboard() = default;
    // Releases every key it pressed and has not released.
    ~Win32Keyboard() override;

    Win32Keyboard(const Win32Keyboard&) = delete;
    Win32Keyboard& operator=(const Win32Keyboard&) = delete;

    // VkKeyScanA's answer in the layout of the foreground window's thread (our
    // own when no window has the focus), so a layout the user chose for the
    // target program is the one typed in.
    keys::KeyScan keyScan(unsigned char ch) override;
    // One character's events as one batch. Raises keys::KeyboardError Io when
    // the system takes fewer than all of them.
    void send(std::span<const keys::KeyEvent> events) override;
    // Not ready while the user holds Shift, Ctrl, Alt or a Windows key: a key
    // sent now would combine with it.
    std::int32_t msUntilReady() const override;

    // How often a held modifier is looked at again.
    static constexpr std::int32_t kHeldRecheckMs = 20;

private:
    std::bitset<256> down_; // virtual keys we pressed and have not released
    mutable bool waitLogged_ = false;
};

std::unique_ptr<keys::Keyboard> CreateWin32Keyboard();

} // namespace keyboard
