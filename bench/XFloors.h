// SPDX-License-Identifier: MIT
// What an X server allows at best, as a bare client sees it: round trips, and
// the very key events a text needs, sent through XTest one flush per
// character with no lookup and nothing awaited.
#pragma once

#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <vector>

#include "BenchSupport.h"

namespace bench {

// Round trips per second over the stretch.
inline double RoundTripRate(xcb_connection_t* c, Clock::duration stretch) {
    std::size_t n = 0;
    const Clock::time_point t0 = Clock::now();
    while (Clock::now() - t0 < stretch) {
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        ++n;
    }
    return static_cast<double>(n) / Seconds(Clock::now() - t0);
}

// A character's keys in the first layout of the keymap: its key, and whether
// Shift goes with it (the key code of Shift_L).
struct BareKey {
    std::uint8_t key = 0;
    std::uint8_t shift = 0;
};

inline std::vector<BareKey> BareKeys(xkb_keymap* keymap, std::string_view text) {
    std::array<BareKey, 256> table{};
    std::uint8_t shiftL = 0;
    for (xkb_keycode_t kc = 8; kc < 256; ++kc) {
        for (xkb_level_index_t level = 2; level-- > 0;) {
            const xkb_keysym_t* syms = nullptr;
            if (xkb_keymap_key_get_syms_by_level(keymap, kc, 0, level, &syms) < 1) continue;
            if (syms[0] == XKB_KEY_Shift_L) shiftL = static_cast<std::uint8_t>(kc);
            const std::uint32_t ch = xkb_keysym_to_utf32(syms[0]);
            if (ch > 0 && ch < 128 && table[ch].key == 0)
                table[ch] = {static_cast<std::uint8_t>(kc), static_cast<std::uint8_t>(level)};
        }
    }
    std::vector<BareKey> keys;
    for (const char c : text) {
        BareKey k = table[static_cast<unsigned char>(c)];
        k.shift = k.shift != 0 ? shiftL : 0;
        keys.push_back(k);
    }
    return keys;
}

// The keys, one flush per character; `every64` runs now and then (a client
// that reads in the same thread).
inline void SendBare(xcb_connection_t* c, const std::vector<BareKey>& keys, const std::function<void()>& every64 = {}) {
    const auto fake = [c](std::uint8_t type, std::uint8_t key) {
        xcb_test_fake_input(c, type, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    };
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const BareKey k = keys[i];
        if (k.shift != 0) fake(XCB_KEY_PRESS, k.shift);
        fake(XCB_KEY_PRESS, k.key);
        fake(XCB_KEY_RELEASE, k.key);
        if (k.shift != 0) fake(XCB_KEY_RELEASE, k.shift);
        xcb_flush(c);
        if (every64 && i % 64 == 0) every64();
    }
}

} // namespace bench
