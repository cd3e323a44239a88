// SPDX-License-Identifier: MIT
// The key events of whole notifications: each input is a run of (byte,
// key-scan result) pairs, typed one after the other and closed by the
// notification's Shift release. Every character's events must be the ones
// the rule calls for, written here apart from the code: Shift released
// first; Shift pressed only for a non-digit whose result, widened with its
// sign and written as at least four hexadecimal digits, has 1 as its second
// digit; then the low byte of the result pressed and released, unless the
// result is -1; then Shift released again if it went down. No key is pressed
// twice, no other key is touched, and between characters nothing is down.
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "keys/KeyEvents.h"

namespace {

using keys::KeyDir;
using keys::KeyEvent;

[[noreturn]] void Fail(const char* what, unsigned char ch, keys::KeyScan scan) {
    std::fprintf(stderr, "%s: byte 0x%02X, key-scan result %d\n", what, ch, scan);
    std::abort();
}

bool ShiftByHexDigits(keys::KeyScan scan) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<std::uint32_t>(static_cast<std::int32_t>(scan)));
    return hex[1] == '1';
}

std::vector<KeyEvent> Expected(unsigned char ch, keys::KeyScan scan) {
    std::vector<KeyEvent> out{{keys::kShift, KeyDir::Release}};
    if (scan == -1) return out;
    const bool digit = ch >= '0' && ch <= '9';
    const bool shifted = !digit && ShiftByHexDigits(scan);
    if (shifted) out.push_back({keys::kShift, KeyDir::Press});
    const keys::Key key = static_cast<keys::Key>(static_cast<std::uint16_t>(scan) & 0xFF);
    out.push_back({key, KeyDir::Press});
    out.push_back({key, KeyDir::Release});
    if (shifted) out.push_back({keys::kShift, KeyDir::Release});
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::bitset<257> down; // 256: Shift
    const auto apply = [&](const KeyEvent& e, unsigned char ch, keys::KeyScan scan) {
        const std::size_t bit = e.key == keys::kShift ? 256 : e.key;
        if (bit > 256) Fail("key code out of range", ch, scan);
        const bool press = e.dir == KeyDir::Press;
        if (press && down.test(bit)) Fail("a key pressed while down", ch, scan);
        if (!press && bit != 256 && !down.test(bit)) Fail("a key released while up", ch, scan);
        down.set(bit, press);
    };

    for (std::size_t at = 0; at + 3 <= size; at += 3) {
        const unsigned char ch = data[at];
        const auto scan = static_cast<keys::KeyScan>(static_cast<std::uint16_t>(data[at + 1] | data[at + 2] << 8));
        const keys::CharEvents events = keys::charEvents(ch, scan);
        const std::vector<KeyEvent> got(events.begin(), events.end());
        if (got != Expected(ch, scan)) Fail("events differ from the rule", ch, scan);
        for (const KeyEvent& e : got) apply(e, ch, scan);
        // Nothing is held between characters, Shift included.
        if (down.any()) Fail("a key stays down after its character", ch, scan);
    }
    apply(keys::kShiftRelease, 0, 0);
    if (down.any()) Fail("a key is down at the end of the notification", 0, 0);
    return 0;
}
