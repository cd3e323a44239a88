// SPDX-License-Identifier: MIT
// Key-scan results of the 256 Windows-1252 bytes for one layout of an XKB
// keymap, the same rules for every backend.
#pragma once

#include <array>

#include <xkbcommon/xkbcommon.h>

#include "keys/KeyEvents.h"

namespace keyboard {

class ScanTable {
public:
    // Builds the table for one layout (group) of the keymap. Key codes are XKB
    // key codes (KeyCodes.h).
    static ScanTable Build(xkb_keymap* keymap, xkb_layout_index_t layout);

    keys::KeyScan operator[](unsigned char ch) const { return scans_[ch]; }
    // Key code of the keymap's Shift_L, 0 when it has none.
    keys::Key shiftKey() const { return shiftKey_; }

private:
    std::array<keys::KeyScan, 256> scans_{};
    keys::Key shiftKey_ = 0;
};

} // namespace keyboard
