// SPDX-License-Identifier: MIT
#include "platform/keyboard/Cp1252.h"

#include <array>

#include <xkbcommon/xkbcommon.h>

namespace keyboard {
namespace {

// 0x80-0x9F; 0 where the code page defines no character.
constexpr std::array<char32_t, 32> kHighControls{
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

} // namespace

char32_t Cp1252ToUnicode(unsigned char byte) {
    if (byte < 0x20 || byte == 0x7F) return 0;
    // The table starts at 0x80: byte 0x80 reads entry 0, U+20AC, and 0x81 reads a 0, the same
    // answer as for a control byte.
    if (byte >= 0x80 && byte <= 0x9F) return kHighControls[byte - 0x80];
    return byte;
}

KeyTarget Cp1252Target(unsigned char byte) {
    // These codes must be picked out before the letter range below, which would otherwise turn
    // 0x08 into Ctrl+H and 0x0D into Ctrl+M.
    switch (byte) {
    case 0x08: return {XKB_KEY_BackSpace, false};
    case 0x09: return {XKB_KEY_Tab, false};
    case 0x0A: return {XKB_KEY_Return, true};
    case 0x0D: return {XKB_KEY_Return, false};
    case 0x1B: return {XKB_KEY_Escape, false};
    default: break;
    }
    // The keysyms of a to z are consecutive, so 0x03 gives XKB_KEY_a + 2, the c key with Ctrl.
    if (byte >= 0x01 && byte <= 0x1A) return {static_cast<std::uint32_t>(XKB_KEY_a + (byte - 0x01)), true};

    const char32_t cp = Cp1252ToUnicode(byte);
    if (cp == 0) return {};
    return {xkb_utf32_to_keysym(cp), false};
}

} // namespace keyboard
