#include "keys/KeyEvents.h"

namespace keys {

CharEvents charEvents(unsigned char ch, KeyScan scan) {
    CharEvents out;
    out.push(kShiftRelease);
    if (scan == kNoKey) return out;

    const bool digit = ch >= '0' && ch <= '9';
    if (!digit && shiftTest(scan)) out.push({kShift, KeyDir::Press});

    const Key key = static_cast<Key>(scan & 0xFF);
    out.push({key, KeyDir::Press});
    out.push({key, KeyDir::Release});
    return out;
}

} // namespace keys
