// The Wayland backend's request stream and keymap handling against a
// recording stand-in for the compositor's virtual keyboard.
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <string>
#include <variant>
#include <vector>

#include "keys/KeyEvents.h"
#include "platform/keyboard/wayland/VirtualKeyboard.h"

namespace keyboard {
namespace {

using keys::KeyDir;

// The request types compare by value, so a whole recorded log can be checked against an expected
// list, order included.
struct Keymap {
    std::string text;
    bool operator==(const Keymap&) const = default;
};
// The code is the plain evdev one, without the XKB offset of 8 that key events and lookups carry.
struct Key {
    std::uint32_t code;
    bool press;
    bool operator==(const Key&) const = default;
};
// Latched and locked modifiers are not kept here, because the recorder already requires both to be
// zero when the request arrives.
struct Mods {
    std::uint32_t depressed;
    std::uint32_t group;
    bool operator==(const Mods&) const = default;
};
struct Flush {
    bool operator==(const Flush&) const = default;
};
using Request = std::variant<Keymap, Key, Mods, Flush>;

// Used by GoogleTest when a comparison fails. A keymap prints as one word, since its full text
// would bury the requests around it.
std::ostream& operator<<(std::ostream& os, const Request& r) {
    if (const auto* k = std::get_if<Key>(&r)) return os << (k->press ? "press " : "release ") << k->code;
    if (const auto* m = std::get_if<Mods>(&r)) return os << "modifiers " << m->depressed << " group " << m->group;
    if (std::holds_alternative<Flush>(r)) return os << "flush";
    return os << "keymap";
}

struct Recorder final : VirtualKeyboardRequests {
    std::vector<Request> log;
    // The view is copied into a string, so the log does not depend on how long the sender keeps
    // its text.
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
    // Without this flag XKB_DEFAULT_* variables in the environment could fill in the empty names
    // below and change the keymap from one machine to the next.
    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> ctx(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES),
                                                                   &xkb_context_unref);
    const xkb_rule_names names{"evdev", "pc105", layout, "", ""};
    xkb_keymap* km = xkb_keymap_new_from_names(ctx.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    EXPECT_NE(km, nullptr) << layout;
    char* s = xkb_keymap_get_as_string(km, XKB_KEYMAP_FORMAT_TEXT_V1);
    std::string text(s);
    // libxkbcommon hands out this string from malloc, so the caller releases it with free once it
    // has been copied.
    std::free(s);
    xkb_keymap_unref(km);
    return text;
}

CompiledKeymap Compiled(const char* layout) {
    auto c = CompileKeymapText(KeymapText(layout));
    EXPECT_TRUE(c.has_value()) << layout;
    return *c;
}

void Type(VirtualKeyboard& vk, unsigned char ch) {
    // The lookup happens at typing time, so the events follow whatever keymap and group the
    // keyboard has by then.
    const keys::CharEvents events = keys::charEvents(ch, vk.keyScan(ch));
    vk.send({events.begin(), events.end()});
}

constexpr std::uint32_t kShiftMod = 1; // Shift is the first modifier of every XKB keymap

TEST(VirtualKeyboard, UploadsTheSeatsKeymapBeforeAnyKey) {
    Recorder r;
    const CompiledKeymap de = Compiled("de");
    VirtualKeyboard vk(r, de, 0);
    // Construction alone sends exactly the keymap and a cleared modifier state, in that order and
    // with no flush.
    ASSERT_EQ(r.log.size(), 2u);
    EXPECT_EQ(r.log[0], Request{Keymap{de.text}});
    EXPECT_EQ(r.log[1], (Request{Mods{0, 0}}));
}

TEST(VirtualKeyboard, EachCharacterIsItsKeysWithShiftToldAsAModifierWhileItIsDown) {
    struct Case {
        const char* layout;
        unsigned char ch;
        std::vector<Request> expected;
    };
    // For 'A' on us the modifiers request comes after the Shift press and before KEY_A, then a
    // zero one follows the Shift release. Shift must be announced this way because the key press
    // by itself is not taken to change the modifier state.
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
        // Drops the keymap and modifiers sent by the constructor, leaving just the requests of the
        // typed character.
        r.log.clear();
        Type(vk, c.ch);
        EXPECT_EQ(r.log, c.expected) << c.layout << " byte 0x" << std::hex << int{c.ch};
    }
}

TEST(VirtualKeyboard, ANewKeymapIsFollowedAndUploadedItsOwnEchoIsNot) {
    Recorder r;
    VirtualKeyboard vk(r, Compiled("us"), 0);
    EXPECT_FALSE(vk.followKeymap(KeymapText("us"))); // the compositor echoing ours
    // The mask removes modifier bits and leaves the XKB code: KEY_Z is 44, so 52 on us. After the
    // change to de the same letter is on KEY_Y, 21 + 8 = 29.
    EXPECT_EQ(vk.keyScan('z') & 0xFF, KEY_Z + 8);

    r.log.clear();
    // Announced keymap text may carry its terminating NUL inside the given length, so one is
    // appended here and must not spoil the compilation.
    EXPECT_TRUE(vk.followKeymap(KeymapText("de") + std::string(1, '\0')));
    ASSERT_EQ(r.log.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<Keymap>(r.log[0]));
    EXPECT_EQ(vk.keyScan('z') & 0xFF, KEY_Y + 8);

    r.log.clear();
    EXPECT_FALSE(vk.followKeymap("xkb_keymap { this is no keymap"));
    // Text that does not compile must leave no trace: no request goes out and the lookup below is
    // unchanged.
    EXPECT_TRUE(r.log.empty());
    EXPECT_EQ(vk.keyScan('z') & 0xFF, KEY_Y + 8) << "the last good keymap stays";
}

TEST(VirtualKeyboard, FollowsTheSeatsLayoutAndTellsItWithTheNextKey) {
    Recorder r;
    // Two layouts in one keymap make two groups: group 0 is us and group 1 is de.
    VirtualKeyboard vk(r, Compiled("us,de"), 0);
    EXPECT_EQ(vk.keyScan('z') & 0xFF, KEY_Z + 8);
    // The lookup changes at once, without a key being sent. The group itself must then precede the
    // next key, or the compositor would read KEY_Y under us and type 'y'.
    vk.followGroup(1);
    EXPECT_EQ(vk.keyScan('z') & 0xFF, KEY_Y + 8);
    r.log.clear();
    Type(vk, 'z');
    const std::vector<Request> expected{Mods{0, 1}, Key{KEY_Y, true}, Key{KEY_Y, false}, Flush{}};
    EXPECT_EQ(r.log, expected);
}

TEST(VirtualKeyboard, TakesTheSeatBackWithAModifiersRequestBeforeTheNextKey) {
    Recorder r;
    VirtualKeyboard vk(r, Compiled("us"), 0);
    vk.reclaimSeat();
    r.log.clear();
    // Two characters are typed to show that the modifiers request is made once, before the first,
    // and not repeated before the second.
    Type(vk, 'a');
    Type(vk, 'b');
    const std::vector<Request> expected{
        Mods{0, 0}, Key{KEY_A, true}, Key{KEY_A, false}, Flush{}, Key{KEY_B, true}, Key{KEY_B, false}, Flush{}};
    EXPECT_EQ(r.log, expected);
}

TEST(VirtualKeyboard, NothingStaysDownWhenItGoes) {
    Recorder r;
    {
        VirtualKeyboard vk(r, Compiled("us"), 0);
        // Key events take XKB codes, hence KEY_A + 8, while the recorder sees KEY_A.
        const std::vector<keys::KeyEvent> half{{keys::kShift, KeyDir::Press}, {KEY_A + 8, KeyDir::Press}};
        vk.send(half);
        // Cleared inside the block, so what is logged afterwards comes from the destructor. The
        // recorder is declared outside because it must outlive the keyboard that writes to it.
        r.log.clear();
    }
    // Releases run in the reverse order of the presses, so A goes up while Shift is still down,
    // and the modifier state is cleared last.
    const std::vector<Request> expected{Key{KEY_A, false}, Key{KEY_LEFTSHIFT, false}, Mods{0, 0}};
    EXPECT_EQ(r.log, expected);
}

} // namespace
} // namespace keyboard
