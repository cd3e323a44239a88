// SPDX-License-Identifier: MIT
// Windows-1252 bytes as keyboard targets: which XKB keysym a layout must offer
// to type a received byte, and whether the key is reported with Ctrl.
#pragma once

#include <cstdint>

namespace keyboard {

// Unicode code point of a printable byte; 0 for the control bytes (0x00-0x1F,
// 0x7F) and the five bytes the code page leaves undefined.
char32_t Cp1252ToUnicode(unsigned char byte);

struct KeyTarget {
    std::uint32_t keysym = 0; // XKB keysym to look for; 0 (NoSymbol): no key
    bool withCtrl = false;    // the key-scan result gets Ctrl added
};

// Printable bytes ask for their character's keysym. Control bytes follow the
// classic layout function: BackSpace, Tab, Return and Escape for their codes,
// Ctrl+Return for line feed, Ctrl with the letter key for the other codes
// 0x01-0x1A, and no key for 0x00, 0x1C-0x1F and 0x7F.
KeyTarget Cp1252Target(unsigned char byte);

} // namespace keyboard
