// SPDX-License-Identifier: MIT
// The Wayland backend's request stream and keymap handling against a
// recording stand-in for the compositor's virtual keyboard.
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "keys/KeyEvents.h"
#include "platform/keyboard/wayland/VirtualKeyboard.h"
#include "platform/keyboard/xkb/Keymap.h"
#include "platform/keyboard/xkb/Owners.h"

namespace keyboard {
namespace {

using keys::KeyDir;

// Requests are compared by value: two log entries match when they hold the same kind and equal
// fields, so a test can check a whole log, order included, with one EXPECT_EQ.
struct Keymap {
    std::string text;
    bool operator==(const Keymap&) const = default;
};
struct Key {
    // The evdev number, 8 less than the XKB keycode that keyScan and KeyEvent use: KEY_A is 30
    // here and 38 there.
    std::uint32_t code;
    bool press;
    bool operator==(const Key&) const = default;
};
// Latched and locked modifiers have no field because Recorder expects both to be zero as the
// request arrives.
struct Mods {
    std::uint32_t depressed;
    std::uint32_t group;
    bool operator==(const Mods&) const = default;
};
struct Flush {
    bool operator==(const Flush&) const = default;
};
using Request = std::variant<Keymap, Key, Mods, Flush>;

// gtest prints a failed comparison through this. Argument-dependent lookup finds it because the
// variant's alternatives live in this namespace. A keymap's text is left out, since it would swamp
// the message.
std::ostream& operator<<(std::ostream& os, const Request& r) {
    if (const auto* k = std::get_if<Key>(&r)) return os << (k->press ? "press " : "release ") << k->code;
    if (const auto* m = std::get_if<Mods>(&r)) return os << "modifiers " << m->depressed << " group " << m->group;
    if (std::holds_alternative<Flush>(r)) return os << "flush";
    return os << "keymap";
}

// Keeps the requests in call order. It must outlive the VirtualKeyboard that writes to it, whose
// destructor may still send releases; the tests therefore declare the recorder first.
struct Recorder final : VirtualKeyboardRequests {
    std::vector<Request> log;
    // The view is copied into a string, so the entry does not depend on the caller's buffer after
    // the call.
    void keymap(std::string_view text) override { log.push_back(Keymap{std::string(text)}); }
    void key(std::uint32_t code, bool press) override { log.push_back(Key{code, press}); }
    void modifiers(std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked, std::uint32_t group) override {
        EXPECT_EQ(latched, 0u);
        EXPECT_EQ(locked, 0u) << "no lock of the user's may change what a key types";
        log.push_back(Mods{depressed, group});
    }
    void flush() override { log.push_back(Flush{}); }
};

// The text a compositor would announce for a layout.
std::string KeymapText(const char* layout) {
    const XkbKeymap km = CompileKeymap(KeyboardConfig{"pc105", layout, "", ""});
    EXPECT_NE(km, nullptr) << layout;
    // A layout that fails to compile is already reported above; the empty string avoids passing a
    // null keymap on.
    return km ? KeymapAsText(km.get()) : std::string();
}

// A keymap as a typing tool or on-screen keyboard uploads it: a key of its
// own for each keysym it needs, nothing else; the text as the compositor
// re-serialises it.
std::string ProgramKeymapText(const std::vector<std::string>& keysyms) {
    // Keycodes run upwards from 9, one for each keysym, and the maximum leaves one spare: four
    // keysyms take 9 to 12 under a maximum of 13.
    std::string text =
        "xkb_keymap {\nxkb_keycodes \"(unnamed)\" {\n minimum = 8;\n maximum = " + std::to_string(9 + keysyms.size()) +
        ";\n";
    for (std::size_t i = 0; i < keysyms.size(); ++i)
        text += " <K" + std::to_string(i) + "> = " + std::to_string(9 + i) + ";\n";
    text += "};\nxkb_types \"(unnamed)\" { include \"complete\" };\n"
            "xkb_compatibility \"(unnamed)\" { include \"complete\" };\nxkb_symbols \"(unnamed)\" {\n";
    // A key has a single level, so even a capital such as A is typed without Shift, on a key apart
    // from any lower-case one.
    for (std::size_t i = 0; i < keysyms.size(); ++i)
        text += " key <K" + std::to_string(i) + "> {[" + keysyms[i] + "]};\n";
    text += "};\n};\n";
    // Its own keys need the system's types and compat.
    const XkbContext ctx(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    const XkbKeymap km(
        xkb_keymap_new_from_string(ctx.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
    EXPECT_NE(km, nullptr) << text;
    return km ? KeymapAsText(km.get()) : std::string();
}

// Gives 62 names: ten digits, then a, A, b, B and so on. For these characters the XKB keysym name
// is the character itself, so the strings can go straight into ProgramKeymapText.
std::vector<std::string> AllDigitsAndLetters() {
    std::vector<std::string> keysyms;
    for (char c = '0'; c <= '9'; ++c) keysyms.emplace_back(1, c);
    for (char c = 'a'; c <= 'z'; ++c) {
        keysyms.emplace_back(1, c);
        keysyms.emplace_back(1, static_cast<char>(c - 'a' + 'A'));
    }
    return keysyms;
}

// Goes through the text form, so that a test's keyboard starts from the same kind of input that
// followKeymap receives later.
CompiledKeymap Compiled(const char* layout) {
    auto c = CompileForUpload(KeymapText(layout));
    EXPECT_TRUE(c.has_value()) << layout;
    return *c;
}

// The lookup happens at the time of the call, so the keys follow whatever keymap and group the
// keyboard has by then. The character's events go out in one send, which is why the expected logs
// show one flush per character.
void Type(VirtualKeyboard& vk, unsigned char ch) {
    const keys::CharEvents events = keys::charEvents(ch, vk.keyScan(ch));
    vk.send({events.begin(), events.end()});
}

constexpr std::uint32_t kShiftMod = 1; // Shift is the first modifier of every XKB keymap

// A modifiers request that changes nothing is not passed on; one that does
// makes the keyboard the seat's, whose keymap clients then get.
TEST(VirtualKeyboard, UploadsTheKeymapAndTakesTheSeatBeforeAnyKey) {
    Recorder r;
    const CompiledKeymap de = Compiled("de");
    VirtualKeyboard vk(r, de, 1);
    // The first modifiers request announces the group, but could match what the compositor already
    // has. Pressing and lifting Shift guarantees a change and ends with nothing held. The group
    // stays 1 in all three.
    const std::vector<Request> expected{Keymap{de.text}, Mods{0, 1}, Mods{kShiftMod, 1}, Mods{0, 1}};
    EXPECT_EQ(r.log, expected);
}

// The order matters in the shifted case: Shift and its modifiers request come before the letter,
// and the modifiers are cleared only after both keys are up. Otherwise a client could read the
// letter as lower case.
TEST(VirtualKeyboard, EachCharacterIsItsKeysWithShiftToldAsAModifierWhileItIsDown) {
    struct Case {
        const char* layout;
        unsigned char ch;
        std::vector<Request> expected;
    };
    const Case cases[] = {
        {"us", 'a', {Key{KEY_A, true}, Key{KEY_A, false}, Flush{}}},
        {"us",
         'A',
         {Key{KEY_LEFTSHIFT, true}, Mods{kShiftMod, 0}, Key{KEY_A, true}, Key{KEY_A, false}, Key{KEY_LEFTSHIFT, false},
          Mods{0, 0}, Flush{}}},
        {"de", 'z', {Key{KEY_Y, true}, Key{KEY_Y, false}, Flush{}}},
        {"de", '1', {Key{KEY_1, true}, Key{KEY_1, false}, Flush{}}},
        {"de", '@', {Key{KEY_Q, true}, Key{KEY_Q, false}, Flush{}}}, // AltGr is never pressed
        {"us", 0xE4, {}}, // a character the layout lacks sends nothing, not even a flush
        {"us", '\r', {Key{KEY_ENTER, true}, Key{KEY_ENTER, false}, Flush{}}},
    };
    for (const Case& c : cases) {
        Recorder r;
        VirtualKeyboard vk(r, Compiled(c.layout), 0);
        // Drops the keymap and modifiers requests of construction, leaving just what the character
        // causes.
        r.log.clear();
        Type(vk, c.ch);
        // The cast makes the byte print as a number, e4 for 0xE4, instead of as a raw character.
        EXPECT_EQ(r.log, c.expected) << c.layout << " byte 0x" << std::hex << int{c.ch};
    }
}

TEST(VirtualKeyboard, ANewKeymapIsFollowedAndUploadedItsOwnEchoIsNot) {
    Recorder r;
    VirtualKeyboard vk(r, Compiled("us"), 0);
    // Taking the echo for a new keymap would upload it again, and that upload could be echoed in
    // turn.
    EXPECT_FALSE(vk.followKeymap(KeymapText("us"))); // the compositor echoing ours
    // The low byte of a scan is the XKB keycode; the mask removes the modifier bits above it. For
    // z this is 44 + 8 = 52 in "us" and 21 + 8 = 29 in "de".
    EXPECT_EQ(vk.keyScan('z') & 0xFF, KEY_Z + 8);

    r.log.clear();
    // Wayland announces keymap text with a terminating NUL, so text that still carries it has to
    // be accepted.
    EXPECT_TRUE(vk.followKeymap(KeymapText("de") + std::string(1, '\0')));
    ASSERT_EQ(r.log.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<Keymap>(r.log[0]));
    EXPECT_EQ(vk.keyScan('z') & 0xFF, KEY_Y + 8);

    r.log.clear();
    EXPECT_FALSE(vk.followKeymap("xkb_keymap { this is no keymap"));
    EXPECT_TRUE(r.log.empty());
    EXPECT_EQ(vk.keyScan('z') & 0xFF, KEY_Y + 8) << "the last good keymap stays";
}

TEST(VirtualKeyboard, AnotherProgramsKeymapIsNotFollowed) {
    Recorder r;
    VirtualKeyboard vk(r, Compiled("de"), 0);
    r.log.clear();
    EXPECT_FALSE(vk.followKeymap(ProgramKeymapText({"F14"})));
    // Some of these characters can be typed, which is still too few to count as a layout.
    EXPECT_FALSE(vk.followKeymap(ProgramKeymapText({"y", "A", "2", "adiaeresis"})));
    EXPECT_TRUE(r.log.empty());
    EXPECT_EQ(vk.keyScan('z') & 0xFF, KEY_Y + 8) << "the layout stays";
    // The refused keymap has adiaeresis too, as its fourth key, keycode 12. Finding 48 here shows
    // that the German table is still in use.
    EXPECT_EQ(vk.keyScan(0xE4) & 0xFF, KEY_APOSTROPHE + 8);
}

TEST(IsTypingLayout, EveryDigitAndLetterWithoutAModifierOrWithShiftAlone) {
    struct Case {
        const char* name;
        std::string text;
        bool typing;
    };
    std::vector<std::string> lacksQ = AllDigitsAndLetters();
    // Leaves 61 of the 62 characters, so one missing capital alone must decide the result.
    std::erase(lacksQ, "Q");
    const Case cases[] = {
        {"us", KeymapText("us"), true},
        {"de", KeymapText("de"), true},
        {"fr: digits with Shift", KeymapText("fr"), true},
        {"ru,us: the second layout", KeymapText("ru,us"), true},
        {"ru: no Latin letters", KeymapText("ru"), false},
        {"a typing tool's single key", ProgramKeymapText({"F14"}), false},
        {"a typing tool's few characters", ProgramKeymapText({"y", "A", "2", "adiaeresis"}), false},
        {"all but one capital", ProgramKeymapText(lacksQ), false},
        // By this measure a tool that needed every digit and letter left a layout.
        {"every digit and letter on keys of their own", ProgramKeymapText(AllDigitsAndLetters()), true},
    };
    for (const Case& c : cases) {
        const auto compiled = CompileForUpload(c.text);
        ASSERT_TRUE(compiled) << c.name;
        EXPECT_EQ(IsTypingLayout(compiled->keymap.get()), c.typing) << c.name;
    }
}

// At Start: the seat's keymap when it types, else the new keyboard's, else
// the system's, which is asked only when needed.
TEST(ChooseStartKeymap, TheFirstThatIsATypingLayout) {
    using Source = StartKeymap::Source;
    const std::string us = KeymapText("us");
    const std::string de = KeymapText("de");
    const std::string program = ProgramKeymapText({"F14"});
    struct Case {
        const char* name;
        std::optional<std::string> seat;
        std::optional<std::string> newKeyboard;
        Source source;
        unsigned char zKey; // what 'z' is typed with: us KEY_Z, de KEY_Y, the system (fr) KEY_W
    };
    const Case cases[] = {
        {"the seat's layout", us, de, Source::Seat, KEY_Z},
        {"another program's keymap: the new keyboard's", program, de, Source::NewKeyboard, KEY_Y},
        {"another program's keymap, no new one: the system's", program, std::nullopt, Source::System, KEY_W},
        {"both another program's: the system's", program, program, Source::System, KEY_W},
        {"no keymap at all: the new keyboard's", std::nullopt, de, Source::NewKeyboard, KEY_Y},
        {"a keymap that does not compile", std::string("xkb_keymap {"), std::nullopt, Source::System, KEY_W},
    };
    for (const Case& c : cases) {
        int asked = 0;
        // The callback counts its calls, so the test can tell a system keymap that was fetched
        // needlessly from one that was needed. French puts z on a third key, which keeps the three
        // sources distinguishable.
        const StartKeymap start = ChooseStartKeymap(c.seat, c.newKeyboard, [&] {
            ++asked;
            return CompileForUpload(KeymapText("fr"));
        });
        EXPECT_EQ(start.source, c.source) << c.name;
        EXPECT_EQ(asked, c.source == Source::System ? 1 : 0) << c.name;
        ASSERT_TRUE(start.keymap) << c.name;
        Recorder r;
        // Typing through the chosen keymap checks its content, not just the source it is labelled
        // with.
        VirtualKeyboard vk(r, *start.keymap, 0);
        EXPECT_EQ(vk.keyScan('z') & 0xFF, c.zKey + 8) << c.name;
    }
}

TEST(VirtualKeyboard, FollowsTheSeatsLayoutAndTellsItWithTheNextKey) {
    Recorder r;
    VirtualKeyboard vk(r, Compiled("us,de"), 0);
    EXPECT_EQ(vk.keyScan('z') & 0xFF, KEY_Z + 8);
    // Groups count from zero, so 1 is "de" in "us,de".
    vk.followGroup(1);
    EXPECT_EQ(vk.keyScan('z') & 0xFF, KEY_Y + 8);
    r.log.clear();
    Type(vk, 'z');
    // The group has to reach the compositor before the key: under group 0 the same KEY_Y would
    // type y.
    const std::vector<Request> expected{Mods{0, 1}, Key{KEY_Y, true}, Key{KEY_Y, false}, Flush{}};
    EXPECT_EQ(r.log, expected);
}

TEST(VirtualKeyboard, TakesTheSeatBackWithAModifiersRequestBeforeTheNextKey) {
    Recorder r;
    VirtualKeyboard vk(r, Compiled("us"), 0);
    vk.reclaimSeat();
    r.log.clear();
    Type(vk, 'a');
    Type(vk, 'b');
    // The Shift pair comes once, ahead of a; b follows without it because the seat has been taken
    // back by then.
    const std::vector<Request> expected{Mods{kShiftMod, 0}, Mods{0, 0}, Key{KEY_A, true},
                                        Key{KEY_A, false},  Flush{},    Key{KEY_B, true},
                                        Key{KEY_B, false},  Flush{}};
    EXPECT_EQ(r.log, expected);
}

TEST(VirtualKeyboard, NothingStaysDownWhenItGoes) {
    Recorder r;
    {
        VirtualKeyboard vk(r, Compiled("us"), 0);
        // Shift and A are left down on purpose. Clearing the log after this send leaves only what
        // the destructor sends.
        const std::vector<keys::KeyEvent> half{{keys::kShift, KeyDir::Press}, {KEY_A + 8, KeyDir::Press}};
        vk.send(half);
        r.log.clear();
    }
    // The keys come up in the reverse of the order they went down, and the modifiers are cleared
    // last.
    const std::vector<Request> expected{Key{KEY_A, false}, Key{KEY_LEFTSHIFT, false}, Mods{0, 0}};
    EXPECT_EQ(r.log, expected);
}

} // namespace
} // namespace keyboard
