// SPDX-License-Identifier: MIT
// Which modifiers of a keyboard are someone else's: pure logic over the
// modifier masks a keyboard reports, free of any XKB library.
#pragma once

#include <cstdint>

namespace keyboard {

// A keyboard's modifiers as masks, one bit per modifier.
struct ModifierState {
    std::uint32_t depressed = 0; // held down
    std::uint32_t latched = 0;   // pressed once, for the next key (sticky keys)
    std::uint32_t locked = 0;    // switched on (Caps Lock, Num Lock)
};

// The modifiers that the user holds and that would combine with the next key
// we type (Alt+i, Ctrl+v): every one down or latched that we did not press
// ourselves. Locks are left out: they are states the user chose, which
// cannot be "let go of", and Num Lock changes only the keypad, on which no
// character is typed.
constexpr std::uint32_t UsersModifiers(const ModifierState& state, std::uint32_t ours) {
    return (state.depressed | state.latched) & ~ours;
}

} // namespace keyboard
