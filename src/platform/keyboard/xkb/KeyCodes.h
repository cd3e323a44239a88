// SPDX-License-Identifier: MIT
// The key codes of key-scan results and key events: XKB key codes, which are
// X keycodes (one byte, none below 8) and, on evdev devices, evdev codes + 8.
#pragma once

#include <linux/input-event-codes.h>

#include <cstdint>
#include <optional>

#include "keys/KeyEvents.h"

namespace keyboard {

inline constexpr keys::Key kEvdevOffset = 8;
inline constexpr keys::Key kMinKeyCode = kEvdevOffset;
inline constexpr keys::Key kMaxKeyCode = 255;

// Every keymap for evdev devices maps the left Shift key to Shift, so a
// keymap that names no Shift_L still has it there.
inline constexpr keys::Key kEvdevLeftShift = KEY_LEFTSHIFT + kEvdevOffset;

// Nothing for a code that no X keycode, and so no key-scan result, can carry.
inline std::optional<std::uint16_t> EvdevCode(keys::Key xkbCode) {
    if (xkbCode < kMinKeyCode || xkbCode > kMaxKeyCode) return std::nullopt;
    return static_cast<std::uint16_t>(xkbCode - kEvdevOffset);
}

} // namespace keyboard
