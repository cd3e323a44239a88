// SPDX-License-Identifier: MIT
#include "keys/KeyEvents.h"

namespace keys {

CharEvents charEvents(unsigned char ch, KeyScan scan) {
    CharEvents out;
    out.push(kShiftRelease);
    if (scan == kNoKey) return out;

    // Digits are typed without Shift even where the layout asks for it: '1' with scan 0x0102
    // presses key 0x02 alone, 'A' with that scan gets Shift.
    const bool digit = ch >= '0' && ch <= '9';
    const bool shifted = !digit && shiftTest(scan);
    if (shifted) out.push({kShift, KeyDir::Press});

    const Key key = static_cast<Key>(scan & 0xFF);
    out.push({key, KeyDir::Press});
    out.push({key, KeyDir::Release});
    if (shifted) out.push(kShiftRelease);
    return out;
}

} // namespace keys
