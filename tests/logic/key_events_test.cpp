// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <vector>

#include "keys/KeyEvents.h"

namespace {

using keys::KeyDir;
using keys::KeyEvent;
using keys::kShift;

// Checks which key events one character becomes, given the character and the layout's scan value:
// low byte the key code, high byte the modifier bits (1 Shift, 2 Ctrl, 4 Alt). Table rows go
// through eventsOf and are compared as whole sequences, so order counts as much as content. The
// Shift decision is then tested alone through shiftTest.
KeyEvent press(keys::Key k) {
    return {k, KeyDir::Press};
}
KeyEvent release(keys::Key k) {
    return {k, KeyDir::Release};
}

std::vector<KeyEvent> eventsOf(unsigned char ch, keys::KeyScan scan) {
    const auto e = keys::charEvents(ch, scan);
    return {e.begin(), e.end()};
}

struct Case {
    const char* what;
    unsigned char ch;
    keys::KeyScan scan;
    std::vector<KeyEvent> expected;
};

class CharEvents : public testing::TestWithParam<Case> {};

TEST_P(CharEvents, FollowTheShiftTestAndTheDigitRule) {
    const Case& c = GetParam();
    EXPECT_EQ(eventsOf(c.ch, c.scan), c.expected) << c.what;
}

// Shift is pressed only when it is the sole modifier and the character is no digit: 0x0141 gives
// it, 0x0341 does not. The digit rule looks at the character and not the key, so byte 0 on key
// 0x32 still gets Shift.
INSTANTIATE_TEST_SUITE_P(
    Table, CharEvents,
    testing::Values(
        Case{"Shift alone", 'A', 0x0141, {release(kShift), press(kShift), press(0x41), release(0x41), release(kShift)}},
        Case{"no modifier", 'b', 0x0042, {release(kShift), press(0x42), release(0x42)}},
        Case{"digit", '1', 0x0031, {release(kShift), press(0x31), release(0x31)}},
        Case{"digit the layout shifts", '1', 0x0131, {release(kShift), press(0x31), release(0x31)}},
        Case{"Ctrl+Alt", '@', 0x0651, {release(kShift), press(0x51), release(0x51)}},
        Case{"Shift+Ctrl", 'x', 0x0341, {release(kShift), press(0x41), release(0x41)}},
        Case{"Shift+Ctrl+Alt", 'x', 0x0741, {release(kShift), press(0x41), release(0x41)}},
        Case{"Ctrl alone", '\n', 0x0224, {release(kShift), press(0x24), release(0x24)}},
        Case{"higher bits play no part",
             'x',
             0x7141,
             {release(kShift), press(kShift), press(0x41), release(0x41), release(kShift)}},
        Case{"no key types nothing", 0xA4, keys::kNoKey, {release(kShift)}},
        Case{"byte 0 is no digit",
             0x00,
             0x0132,
             {release(kShift), press(kShift), press(0x32), release(0x32), release(kShift)}},
        Case{"key code 255 is a key", 'x', 0x00FF, {release(kShift), press(0xFF), release(0xFF)}}));

TEST(ShiftTest, TrueExactlyForShiftAlone) {
    EXPECT_TRUE(keys::shiftTest(0x0141));
    EXPECT_TRUE(keys::shiftTest(0x7141));
    // -0x7EBF is 0x8141 in 16 bits: the Shift bit is set, but so is the top bit, which 0x7141
    // lacks.
    for (int scan : {0x0041, 0x0241, 0x0341, 0x0441, 0x0541, 0x0641, 0x0741, -1, -0x7EBF})
        EXPECT_FALSE(keys::shiftTest(static_cast<keys::KeyScan>(scan))) << std::hex << scan;
}

} // namespace
