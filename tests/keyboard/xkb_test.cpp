// SPDX-License-Identifier: MIT
// The XKB toolkit every backend builds on: keymaps compiled from names and
// from text, key-scan results built from real layouts (compiled from the
// system's XKB rules, no display needed) and from small fixture keymaps for
// the rules that real layouts rarely exercise, the per-layout tables with
// the Shift that went down, and which held modifiers are the user's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <xkbcommon/xkbcommon.h>

#include "platform/keyboard/xkb/Keymap.h"
#include "platform/keyboard/xkb/LayoutTables.h"
#include "platform/keyboard/xkb/Owners.h"
#include "platform/keyboard/xkb/ScanTable.h"
#include "platform/keyboard/xkb/UsersModifiers.h"

namespace keyboard {
namespace {

using Keymap = XkbKeymap;

// Fixture keymaps include the system's types and compat; the environment must
// not add variants or options to them.
XkbContext NewContext() {
    return XkbContext(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
}

Keymap KeymapFromNames(const std::string& layouts) {
    return CompileKeymap(KeyboardConfig{"pc105", layouts, "", ""});
}

Keymap KeymapFromFixture(const char* text) {
    const XkbContext ctx = NewContext();
    if (!ctx) return nullptr;
    return Keymap(xkb_keymap_new_from_string(ctx.get(), text, XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
}

// X keycodes of the positions the rows below name.
enum Kc : int {
    ESC = 9,
    AE01 = 10,
    AE02 = 11,
    AE03 = 12,
    AE07 = 16,
    AE08 = 17,
    AE10 = 19,
    AE11 = 20,
    AE12 = 21,
    BKSP = 22,
    TAB = 23,
    AD01 = 24,
    AD03 = 26,
    AD06 = 29,
    AD12 = 35,
    RTRN = 36,
    AC01 = 38,
    AC10 = 47,
    AC11 = 48,
    TLDE = 49,
    LFSH = 50,
    BKSL = 51,
    AB01 = 52,
    AB04 = 55,
    AB07 = 58,
    AB08 = 59,
    AB09 = 60,
    AB10 = 61,
    SPCE = 65,
    LSGT = 94,
};
constexpr int kShift = 0x100, kCtrl = 0x200, kAltGr = 0x600, kAltGrShift = 0x700;

struct ScanRow {
    unsigned char byte;
    int scan;
};

// One keymap per test: compiling it is the slow part.
void ExpectScans(const char* layout, std::initializer_list<ScanRow> rows) {
    const Keymap km = KeymapFromNames(layout);
    if (!km) GTEST_SKIP() << "the XKB data for layout '" << layout << "' is not installed";
    const ScanTable table = ScanTable::Build(km.get(), 0);
    for (const ScanRow& row : rows)
        EXPECT_EQ(table[row.byte], static_cast<keys::KeyScan>(row.scan))
            << std::hex << layout << " byte 0x" << int{row.byte} << ": got 0x" << table[row.byte] << ", want 0x"
            << row.scan;
}

TEST(ScanTable, Us) {
    ExpectScans("us", {
                          {'a', AC01},
                          {'A', kShift | AC01},
                          {'1', AE01},
                          {'!', kShift | AE01},
                          {' ', SPCE},
                          // The keypad's plus, star and slash are other keysyms: never taken.
                          {'+', kShift | AE12},
                          {'*', kShift | AE08},
                          {'/', AB10},
                          {'.', AB09},
                          {'~', kShift | TLDE},
                          {'\\', BKSL},
                          // The 102nd key types it with no modifier: fewer modifiers beat a lower keycode.
                          {'<', LSGT},
                          {0x08, BKSP},
                          {0x09, TAB},
                          {0x0D, RTRN},
                          {0x0A, kCtrl | RTRN},
                          {0x1B, ESC},
                          {0x01, kCtrl | AC01},
                          {0x1A, kCtrl | AB01},
                          {0x00, -1},
                          {0x1C, -1},
                          {0x7F, -1},
                          {0x81, -1},
                          {0xE4, -1},
                          // The Euro key of evdev keymaps has a code above 255, which X cannot send.
                          {0x80, -1},
                      });
}

TEST(ScanTable, De) {
    ExpectScans("de", {
                          {'z', AD06},
                          {'y', AB01},
                          {'Z', kShift | AD06},
                          {'"', kShift | AE02},
                          {'@', kAltGr | AD01},
                          {0x80, kAltGr | AD03},
                          {0xE4, AC11},
                          {0xC4, kShift | AC11},
                          // Shift+3 before AltGr+Shift+W, which also types it.
                          {0xA7, kShift | AE03},
                          {0xDF, AE11},
                          {'\\', kAltGr | AE11},
                          {'{', kAltGr | AE07},
                          {'+', AD12},
                          {'|', kAltGr | LSGT},
                          {0xB5, kAltGr | AB07},
                          {0xB0, kShift | TLDE},
                          // Low quotation marks on the third and fourth level.
                          {0x84, kAltGr | AB04},
                          {0x82, kAltGrShift | AB04},
                          // Only a dead key types the circumflex: no key for it.
                          {'^', -1},
                          // Ctrl with the letter key wherever the layout puts the letter.
                          {0x1A, kCtrl | AD06},
                          {0x19, kCtrl | AB01},
                          {0x0A, kCtrl | RTRN},
                      });
}

TEST(ScanTable, Fr) {
    ExpectScans("fr", {
                          {'a', AD01},
                          {'q', AC01},
                          {'&', AE01},
                          {0xE9, AE02},
                          // Digits are shifted on this layout; the table reports it as it is.
                          {'1', kShift | AE01},
                          // Two keys type it with AltGr: the lower keycode wins.
                          {'@', kAltGr | AE10},
                          {0x80, kAltGr | AD03},
                          {0xF9, AC11},
                          {0xB5, kShift | BKSL},
                          {'M', kShift | AC10},
                          {0xB2, TLDE},
                          {0x01, kCtrl | AD01},
                      });
}

TEST(ScanTable, ShiftKeyIsShiftL) {
    for (const char* layout : {"us", "de", "fr"}) {
        const Keymap km = KeymapFromNames(layout);
        if (!km) GTEST_SKIP() << "the XKB data for layout '" << layout << "' is not installed";
        EXPECT_EQ(ScanTable::Build(km.get(), 0).shiftKey(), LFSH) << layout;
    }
}

// In a two-layout keymap, keys defined for the first group only (Shift
// among them) still count in the second.
TEST(ScanTable, SecondLayoutOfAKeymap) {
    const Keymap km = KeymapFromNames("us,de");
    if (!km) GTEST_SKIP() << "the XKB data for layouts 'us,de' is not installed";
    const ScanTable us = ScanTable::Build(km.get(), 0);
    const ScanTable de = ScanTable::Build(km.get(), 1);
    EXPECT_EQ(us['z'], AB01);
    EXPECT_EQ(de['z'], AD06);
    EXPECT_EQ(de['@'], kAltGr | AD01);
    EXPECT_EQ(de.shiftKey(), LFSH);
}

// A keymap written for the rules that the real layouts above do not reach.
constexpr const char* kFixtureKeymap = R"(
xkb_keymap {
  xkb_keycodes "fixture" {
    minimum = 8; maximum = 300;
    <AE01> = 10; <AE02> = 11; <AE03> = 12; <AD01> = 24; <AD02> = 25; <AD03> = 26; <AD04> = 27;
    <LFSH> = 50; <RTSH> = 62; <CAPS> = 66; <NMLK> = 77; <RALT> = 108; <I300> = 300;
  };
  xkb_types "fixture" {
    include "complete"
    type "LOCK_ONLY" { modifiers = Lock; map[Lock] = Level2; level_name[Level1] = "Base"; level_name[Level2] = "Locked"; };
    type "NUMLOCK_ONLY" { modifiers = NumLock; map[NumLock] = Level2; level_name[Level1] = "Base"; level_name[Level2] = "Num"; };
  };
  xkb_compat "fixture" { include "complete" };
  xkb_symbols "fixture" {
    key <LFSH> { [ Shift_L ] };
    key <RTSH> { [ Shift_R ] };
    key <CAPS> { [ Caps_Lock ] };
    key <NMLK> { [ Num_Lock ] };
    key <RALT> { type = "ONE_LEVEL", [ ISO_Level3_Shift ] };
    key <AE01> { type = "FOUR_LEVEL", [ 1, exclam, U20AC, U017E ] };
    key <AE02> { type = "LOCK_ONLY", [ 2, numbersign ] };
    key <AE03> { type = "NUMLOCK_ONLY", [ 3, dollar ] };
    key <AD01> { type = "FOUR_LEVEL", [ q, Q, at, exclam ] };
    key <AD02> { [ percent ] };
    key <AD03> { [ x ] };
    key <AD04> { [ x ] };
    key <I300> { [ y ] };
    modifier_map Shift { <LFSH>, <RTSH> };
    modifier_map Lock { <CAPS> };
    modifier_map Mod2 { <NMLK> };
    modifier_map Mod5 { <RALT> };
  };
};
)";

class FixtureKeymapTest : public ::testing::Test {
protected:
    void SetUp() override {
        km_ = KeymapFromFixture(kFixtureKeymap);
        if (!km_) GTEST_SKIP() << "the system's XKB types and compat data are not installed";
        table_ = ScanTable::Build(km_.get(), 0);
    }
    Keymap km_;
    ScanTable table_;
};

TEST_F(FixtureKeymapTest, UnicodeKeysymsCountAsTheirCharacter) {
    EXPECT_EQ(table_[0x80], kAltGr | AE01);      // U20AC
    EXPECT_EQ(table_[0x9E], kAltGrShift | AE01); // U017E on the fourth level
}

TEST_F(FixtureKeymapTest, LevelsThatNeedALockAreNotUsed) {
    EXPECT_EQ(table_['#'], -1); // Lock only
    EXPECT_EQ(table_['$'], -1); // NumLock only
    EXPECT_EQ(table_['2'], AE02);
}

TEST_F(FixtureKeymapTest, FewestModifiersFirstThenLowestKeycode) {
    EXPECT_EQ(table_['!'], kShift | AE01); // Shift on AE01 beats AltGr+Shift on AD01
    EXPECT_EQ(table_['x'], AD03);          // two plain keys: the lower one
    EXPECT_EQ(table_['@'], kAltGr | AD01);
}

TEST_F(FixtureKeymapTest, KeycodesBeyondXAreIgnored) {
    EXPECT_EQ(table_['y'], -1);
}

TEST_F(FixtureKeymapTest, ShiftKeyIsShiftLNotShiftR) {
    EXPECT_EQ(table_.shiftKey(), LFSH);
}

// No key binds the third level here, so a FOUR_LEVEL key's upper levels are
// out of reach: their masks are listed by the key type but land on level 2.
constexpr const char* kNoLevelThreeKeymap = R"(
xkb_keymap {
  xkb_keycodes "fixture" { minimum = 8; maximum = 255; <LFSH> = 50; <AC01> = 38; };
  xkb_types "fixture" { include "complete" };
  xkb_compat "fixture" { include "complete" };
  xkb_symbols "fixture" {
    key <LFSH> { [ Shift_L ] };
    key <AC01> { type[Group1] = "FOUR_LEVEL", symbols[Group1] = [ x, X, y, a ] };
    modifier_map Shift { <LFSH> };
  };
};
)";

TEST(ScanTable, LevelsOnlyAnOverriddenMaskReachesAreNotUsed) {
    const Keymap km = KeymapFromFixture(kNoLevelThreeKeymap);
    if (!km) GTEST_SKIP() << "the system's XKB types and compat data are not installed";
    const ScanTable table = ScanTable::Build(km.get(), 0);
    EXPECT_EQ(table['x'], 38);
    EXPECT_EQ(table['X'], 0x0100 | 38);
    EXPECT_EQ(table['a'], -1) << "Shift+key types X, not a";
    EXPECT_EQ(table['y'], -1);
}

// Sets an environment variable for the life of the guard.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(CompileKeymap, FromNamesOnlyTheNamesGivenCount) {
    const ScopedEnv variant("XKB_DEFAULT_VARIANT", "dvorak");
    const Keymap us = KeymapFromNames("us");
    if (!us) GTEST_SKIP() << "the XKB data for layout 'us' is not installed";
    const ScanTable table = ScanTable::Build(us.get(), 0);
    EXPECT_EQ(table['q'], AD01) << "the environment's variant was taken";

    EXPECT_FALSE(CompileKeymap(KeyboardConfig{"pc105", "no-such-layout", "", ""}));
}

TEST(CompileKeymap, FromTextThatIsComplete) {
    const Keymap de = KeymapFromNames("de");
    if (!de) GTEST_SKIP() << "the XKB data for layout 'de' is not installed";
    const std::string text = KeymapAsText(de.get());
    ASSERT_FALSE(text.empty());

    // A rendering compiles to a keymap that renders the same: what lets a
    // compositor's echo of an uploaded keymap compare equal.
    const Keymap again = CompileKeymap(text);
    ASSERT_TRUE(again);
    EXPECT_EQ(KeymapAsText(again.get()), text);
    EXPECT_EQ(ScanTable::Build(again.get(), 0)['z'], AD06);

    struct Case {
        const char* what;
        std::string text;
        bool compiles;
    };
    const Case cases[] = {
        {"text ending at its NUL", text + std::string(1, '\0') + "not keymap", true},
        {"a broken text", "xkb_keymap {", false},
        {"an empty text", "", false},
        {"a text that needs the system's include path", kFixtureKeymap, false},
    };
    for (const Case& c : cases) EXPECT_EQ(CompileKeymap(c.text) != nullptr, c.compiles) << c.what;
}

// A keymap whose only Shift key is Shift_R.
constexpr const char* kNoShiftLKeymap = R"(
xkb_keymap {
  xkb_keycodes "fixture" { minimum = 8; maximum = 255; <RTSH> = 62; <AC01> = 38; };
  xkb_types "fixture" { include "complete" };
  xkb_compat "fixture" { include "complete" };
  xkb_symbols "fixture" {
    key <RTSH> { [ Shift_R ] };
    key <AC01> { [ a, A ] };
    modifier_map Shift { <RTSH> };
  };
};
)";

TEST(LayoutTables, TheLayoutInForceAnswers) {
    Keymap usDe = KeymapFromNames("us,de");
    const Keymap us = KeymapFromNames("us");
    if (!usDe || !us) GTEST_SKIP() << "the XKB data for layouts 'us,de' is not installed";
    LayoutTables tables;
    tables.useKeymap(usDe.get());
    usDe.reset(); // the tables hold a reference of their own

    EXPECT_EQ(tables['z'], AB01);
    tables.useLayout(1);
    EXPECT_EQ(tables['z'], AD06);
    EXPECT_EQ(tables['@'], kAltGr | AD01);
    tables.useLayout(7);
    EXPECT_EQ(tables['z'], AB01) << "a layout the keymap lacks: its first";

    // A seat's layout stays as it was told while a keymap without it is in force.
    tables.useLayout(1);
    tables.useKeymap(us.get());
    EXPECT_EQ(tables['z'], AB01);
    tables.useKeymap(KeymapFromNames("us,de").get());
    EXPECT_EQ(tables['z'], AD06);
}

TEST(LayoutTables, ShiftIsReleasedWithTheKeyThatWentDown) {
    const Keymap us = KeymapFromNames("us");
    const Keymap noShiftL = KeymapFromFixture(kNoShiftLKeymap);
    if (!us || !noShiftL) GTEST_SKIP() << "the system's XKB data is not installed";
    constexpr keys::Key kFallback = 99;
    LayoutTables tables(kFallback);
    tables.useKeymap(us.get());

    ASSERT_EQ(tables.shiftFor(keys::KeyDir::Press), LFSH);
    tables.shiftWent(keys::KeyDir::Press, LFSH);
    EXPECT_EQ(tables.shiftDown(), LFSH);

    tables.useKeymap(noShiftL.get());
    EXPECT_EQ(tables.shiftFor(keys::KeyDir::Release), LFSH) << "Shift moved while down";
    EXPECT_EQ(tables.shiftFor(keys::KeyDir::Press), kFallback) << "no Shift_L: the fallback";
    tables.shiftWent(keys::KeyDir::Release, LFSH);
    EXPECT_EQ(tables.shiftDown(), 0);
    EXPECT_EQ(tables.shiftFor(keys::KeyDir::Release), kFallback);

    LayoutTables noFallback;
    noFallback.useKeymap(noShiftL.get());
    EXPECT_EQ(noFallback.shiftFor(keys::KeyDir::Press), 0);
}

// Masks as X and the usual keymaps number the modifiers.
constexpr std::uint32_t kShiftM = 1u << 0, kLockM = 1u << 1, kCtrlM = 1u << 2, kAltM = 1u << 3, kNumM = 1u << 4,
                        kSuperM = 1u << 6, kAltGrM = 1u << 7;

TEST(UsersModifiers, WhatIsHeldOrLatchedAndNotOursCombinesWithTheNextKey) {
    struct Row {
        const char* what;
        ModifierState state;
        std::uint32_t ours;
        std::uint32_t users;
    };
    const Row rows[] = {
        {"nothing", {}, 0, 0},
        {"Alt held", {kAltM, 0, 0}, 0, kAltM},
        {"Ctrl held", {kCtrlM, 0, 0}, 0, kCtrlM},
        {"Super held", {kSuperM, 0, 0}, 0, kSuperM},
        {"AltGr held", {kAltGrM, 0, 0}, 0, kAltGrM},
        {"the user's Shift", {kShiftM, 0, 0}, 0, kShiftM},
        {"our own Shift", {kShiftM, 0, 0}, kShiftM, 0},
        {"our Shift, the user's Ctrl", {kShiftM | kCtrlM, 0, 0}, kShiftM, kCtrlM},
        {"sticky Ctrl latched for the next key", {0, kCtrlM, 0}, 0, kCtrlM},
        {"Caps Lock on", {0, 0, kLockM}, 0, 0},
        {"Num Lock on", {0, 0, kNumM}, 0, 0},
        {"Caps Lock key held down", {kLockM, 0, kLockM}, 0, kLockM},
        {"Alt held with Num Lock on", {kAltM, 0, kNumM}, 0, kAltM},
    };
    for (const Row& r : rows) EXPECT_EQ(UsersModifiers(r.state, r.ours), r.users) << r.what;
}

} // namespace
} // namespace keyboard
