// SPDX-License-Identifier: MIT
// Which keysym each received byte asks the layout for.
#include <gtest/gtest.h>

#include <initializer_list>

#include <xkbcommon/xkbcommon.h>

#include "platform/keyboard/Cp1252.h"

namespace keyboard {
namespace {

// What one byte should become: the keysym to look for in the layout, and whether Ctrl goes with
// it.
struct TargetRow {
    unsigned char byte;
    xkb_keysym_t keysym;
    bool withCtrl;
};

// Checks both halves of the target without stopping at the first bad row. The byte is widened to
// int for the message, because a stream would print an unsigned char as a character.
void ExpectTargets(std::initializer_list<TargetRow> rows) {
    for (const TargetRow& row : rows) {
        const KeyTarget t = Cp1252Target(row.byte);
        EXPECT_EQ(t.keysym, row.keysym) << std::hex << "byte 0x" << int{row.byte};
        EXPECT_EQ(t.withCtrl, row.withCtrl) << std::hex << "byte 0x" << int{row.byte};
    }
}

// The letter for a control byte is 0x60 plus the byte, so 0x03 becomes 0x63, which is c with Ctrl.
// Backspace, Tab, carriage return and Escape have keys of their own and go without Ctrl. Line feed
// is Return with Ctrl, which keeps it apart from 0x0D.
TEST(Cp1252, ControlBytes) {
    ExpectTargets({
        {0x00, XKB_KEY_NoSymbol, false},
        {0x01, XKB_KEY_a, true},
        {0x03, XKB_KEY_c, true},
        {0x07, XKB_KEY_g, true},
        {0x08, XKB_KEY_BackSpace, false},
        {0x09, XKB_KEY_Tab, false},
        {0x0A, XKB_KEY_Return, true},
        {0x0B, XKB_KEY_k, true},
        {0x0C, XKB_KEY_l, true},
        {0x0D, XKB_KEY_Return, false},
        {0x0E, XKB_KEY_n, true},
        {0x1A, XKB_KEY_z, true},
        {0x1B, XKB_KEY_Escape, false},
        {0x1C, XKB_KEY_NoSymbol, false},
        {0x1F, XKB_KEY_NoSymbol, false},
        {0x7F, XKB_KEY_NoSymbol, false},
    });
}

// A capital is asked for by its own keysym, not as a small letter with a flag; the target only
// tells about Ctrl.
TEST(Cp1252, PrintableBytes) {
    ExpectTargets({
        {0x20, XKB_KEY_space, false},
        {0x30, XKB_KEY_0, false},
        {0x41, XKB_KEY_A, false},
        {0x61, XKB_KEY_a, false},
        {0x7E, XKB_KEY_asciitilde, false},
        {0x80, XKB_KEY_EuroSign, false},
        {0x85, XKB_KEY_ellipsis, false},
        {0x8A, XKB_KEY_Scaron, false},
        {0x93, XKB_KEY_leftdoublequotemark, false},
        {0x99, XKB_KEY_trademark, false},
        {0x9F, XKB_KEY_Ydiaeresis, false},
        {0xA0, XKB_KEY_nobreakspace, false},
        {0xB5, XKB_KEY_mu, false},
        {0xDF, XKB_KEY_ssharp, false},
        {0xE4, XKB_KEY_adiaeresis, false},
        {0xFF, XKB_KEY_ydiaeresis, false},
    });
}

TEST(Cp1252, UndefinedBytesHaveNoKey) {
    ExpectTargets({
        {0x81, XKB_KEY_NoSymbol, false},
        {0x8D, XKB_KEY_NoSymbol, false},
        {0x8F, XKB_KEY_NoSymbol, false},
        {0x90, XKB_KEY_NoSymbol, false},
        {0x9D, XKB_KEY_NoSymbol, false},
    });
}

TEST(Cp1252, LatinOneRangesAreTheirOwnCodePoints) {
    for (unsigned b = 0x20; b <= 0xFF; ++b) {
        // DEL has no character, and from 0x80 to 0x9F the code page departs from Latin-1, so
        // equality would not hold there.
        if (b >= 0x7F && b <= 0x9F) continue;
        EXPECT_EQ(Cp1252ToUnicode(static_cast<unsigned char>(b)), static_cast<char32_t>(b)) << "byte " << b;
    }
}

TEST(Cp1252, HighControlRangeFollowsTheCodePage) {
    struct Row {
        unsigned char byte;
        char32_t cp;
    };
    // Each element names Row because a range-for over a braced list has to deduce its element
    // type.
    for (const Row& r : {Row{0x80, 0x20AC}, Row{0x82, 0x201A}, Row{0x83, 0x0192}, Row{0x8C, 0x0152}, Row{0x8E, 0x017D},
                         Row{0x91, 0x2018}, Row{0x96, 0x2013}, Row{0x98, 0x02DC}, Row{0x9C, 0x0153}, Row{0x9E, 0x017E},
                         Row{0x9F, 0x0178}})
        EXPECT_EQ(Cp1252ToUnicode(r.byte), r.cp) << "byte " << int{r.byte};
}

// Every printable byte's keysym must stand for that very character; a table
// slip or a keysym for a look-alike would type something else.
TEST(Cp1252, KeysymOfEveryCharacterDecodesToIt) {
    int undefined = 0;
    for (unsigned b = 0x20; b <= 0xFF; ++b) {
        const auto byte = static_cast<unsigned char>(b);
        const char32_t cp = Cp1252ToUnicode(byte);
        const KeyTarget t = Cp1252Target(byte);
        // Zero is the conversion's mark for a byte without a character; such a byte must have no
        // keysym either.
        if (cp == 0) {
            EXPECT_EQ(t.keysym, XKB_KEY_NoSymbol) << "byte " << b;
            ++undefined;
            continue;
        }
        EXPECT_FALSE(t.withCtrl) << "byte " << b;
        // The check goes round through xkbcommon: 0x80 converts to U+20AC, its target is EuroSign,
        // and that keysym must decode to 0x20AC again.
        EXPECT_EQ(xkb_keysym_to_utf32(t.keysym), static_cast<std::uint32_t>(cp)) << "byte " << b;
    }
    // Without this count, a conversion that returned zero for too many bytes could pass, as each
    // would leave through the branch above.
    EXPECT_EQ(undefined, 6); // DEL and the five holes of the code page
}

} // namespace
} // namespace keyboard
