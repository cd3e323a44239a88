// The uinput backend without a device: the layout lookup of `us`, `de` and
// `fr` from libxkbcommon, the keys the device is made with, and the evdev
// stream that one character becomes.
#include <linux/input.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "keys/KeyEvents.h"
#include "platform/keyboard/uinput/UinputKeyboard.h"

namespace keyboard {
namespace {

using keys::KeyScan;

// XKB key code of an evdev key, as the lookup reports it.
constexpr KeyScan kc(int evdev) {
    // An XKB key code is the evdev code plus 8: KEY_A is 30, so the lookup reports 38.
    return static_cast<KeyScan>(evdev + 8);
}
// Bit 0x100 above the key code stands for Shift: KEY_A gives 0x100 | 38 = 0x126.
constexpr KeyScan shift(int evdev) {
    return static_cast<KeyScan>(0x100 | (evdev + 8));
}
// Two bits, 0x200 and 0x400, mark the AltGr level: KEY_Q is 16, so the result is 0x600 | 24 =
// 0x618.
constexpr KeyScan altGr(int evdev) {
    return static_cast<KeyScan>(0x600 | (evdev + 8));
}

// The backend over a memfd instead of /dev/uinput; keeps the key list it was
// asked to offer.
struct Harness {
    explicit Harness(const KeyboardConfig& config)
        : memfd(::memfd_create("uinput-keyboard", MFD_CLOEXEC)),
          keyboard(config, [this](std::span<const std::uint16_t> keys) {
              // The span does not own its keys, so they are copied for the tests to look at after
              // the call.
              offered.assign(keys.begin(), keys.end());
              // The duplicate shares the memfd's contents and file offset, so what the backend
              // writes can be read back through memfd, while each side closes its own descriptor.
              return UinputDevice::OverStream(UniqueFd(::dup(memfd.get())));
          }) {}

    // Key events (code, value) in the stream, checking that each is followed
    // by its SYN_REPORT.
    std::vector<std::pair<int, int>> keyEvents() const {
        struct stat st {};
        EXPECT_EQ(::fstat(memfd.get(), &st), 0);
        std::vector<input_event> raw(static_cast<std::size_t>(st.st_size) / sizeof(input_event));
        // Reading at an explicit offset of 0 leaves the shared file offset alone. A plain read
        // would need a seek first and could move the place where the backend writes next.
        EXPECT_EQ(::pread(memfd.get(), raw.data(), raw.size() * sizeof(input_event), 0),
                  static_cast<ssize_t>(raw.size() * sizeof(input_event)));
        std::vector<std::pair<int, int>> out;
        // Records come in pairs, a key event and its report, hence the step of two. An odd record
        // at the end fails the bounds test below before raw[i + 1] is touched.
        for (std::size_t i = 0; i < raw.size(); i += 2) {
            EXPECT_EQ(raw[i].type, EV_KEY);
            EXPECT_TRUE(i + 1 < raw.size() && raw[i + 1].type == EV_SYN && raw[i + 1].code == SYN_REPORT);
            out.emplace_back(raw[i].code, raw[i].value);
        }
        return out;
    }

    // The order of these members matters. The callback runs while keyboard is being constructed
    // and uses memfd and offered, so both must be declared before it. Destruction goes the other
    // way: keyboard goes first, with the memfd still open.
    UniqueFd memfd;
    std::vector<std::uint16_t> offered;
    UinputKeyboard keyboard;
};

KeyboardConfig layout(const char* name, const char* variant = "") {
    return {"pc105", name, variant, ""};
}

TEST(UinputKeyboardLookup, KeyScanResultsOfThreeLayouts) {
    struct Row {
        const char* layout;
        unsigned char ch;
        KeyScan expected;
    };
    // Characters are single Latin-1 bytes, so ä is 0xE4. The same character may sit on different
    // levels: '@' is Shift with KEY_2 (3) on us, 0x100 | 11 = 0x10B, but AltGr with KEY_Q on de.
    const Row rows[] = {
        {"us", 'a', kc(KEY_A)},           {"us", 'A', shift(KEY_A)},  {"us", 'z', kc(KEY_Z)},
        {"us", 'y', kc(KEY_Y)},           {"us", '1', kc(KEY_1)},     {"us", '@', shift(KEY_2)},
        {"us", ';', kc(KEY_SEMICOLON)},   {"us", 0xE4, keys::kNoKey}, // ä: not on the us layout
        {"de", 'z', kc(KEY_Y)},           {"de", 'y', kc(KEY_Z)},     {"de", 'Z', shift(KEY_Y)},
        {"de", '1', kc(KEY_1)},           {"de", '"', shift(KEY_2)},  {"de", '@', altGr(KEY_Q)},
        {"de", 0xE4, kc(KEY_APOSTROPHE)}, // ä
        {"de", 0xDF, kc(KEY_MINUS)},      // ß
        {"de", 0xA7, shift(KEY_3)},       // §
        {"fr", 'a', kc(KEY_Q)},           {"fr", 'q', kc(KEY_A)},     {"fr", 'z', kc(KEY_W)},
        {"fr", 'm', kc(KEY_SEMICOLON)},   {"fr", '&', kc(KEY_1)},     {"fr", '1', shift(KEY_1)},
        {"fr", 0xE9, kc(KEY_2)}, // é
    };
    for (const char* name : {"us", "de", "fr"}) {
        Harness h(layout(name));
        for (const Row& row : rows) {
            if (std::strcmp(row.layout, name) != 0) continue;
            EXPECT_EQ(h.keyboard.keyScan(row.ch), row.expected) << name << " byte 0x" << std::hex << int{row.ch};
        }
    }
}

TEST(UinputKeyboardLookup, VariantOfTheLayoutIsUsed) {
    Harness qwerty(layout("us"));
    // Both harnesses name the same layout, so a variant lost on the way to libxkbcommon would make
    // the two lookups of 'q' agree.
    Harness dvorak(layout("us", "dvorak"));
    EXPECT_EQ(qwerty.keyboard.keyScan('q'), kc(KEY_Q));
    EXPECT_EQ(dvorak.keyboard.keyScan('q'), kc(KEY_X));
    EXPECT_EQ(dvorak.keyboard.keyScan('S'), shift(KEY_SEMICOLON));
}

TEST(UinputKeyboardLookup, UnknownLayoutIsNoKeymap) {
    try {
        Harness h(layout("no-such-layout"));
        FAIL() << "a keymap was made for an unknown layout";
    } catch (const keys::KeyboardError& e) {
        EXPECT_EQ(e.kind(), keys::KeyboardError::Kind::NoKeymap);
        // The message has to carry the layout's name, so that a mistyped setting can be recognised
        // from the error alone.
        EXPECT_NE(std::string(e.what()).find("no-such-layout"), std::string::npos);
    }
}

TEST(UinputKeyboardDevice, OffersEveryKeyTheLookupCanPressAndShift) {
    for (const char* name : {"us", "de", "fr"}) {
        Harness h(layout(name));
        const auto& keys = h.offered;
        // Sorted order is checked first because the searches below depend on it: adjacent_find
        // sees only neighbouring duplicates, and binary_search needs a sorted range.
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
        EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end()) << "duplicates";
        EXPECT_TRUE(std::binary_search(keys.begin(), keys.end(), std::uint16_t{KEY_LEFTSHIFT})) << name;
        // The counter is wider than a byte on purpose: an unsigned char would wrap from 255 to 0
        // and the loop would not end.
        for (unsigned ch = 0; ch < 256; ++ch) {
            const KeyScan scan = h.keyboard.keyScan(static_cast<unsigned char>(ch));
            if (scan < 0) continue;
            // Dropping the modifier bits and the offset of 8 gives the evdev code back: 0x126
            // becomes 0x26, which is 38, and then 30, KEY_A.
            const auto evdev = static_cast<std::uint16_t>((scan & 0xFF) - 8);
            EXPECT_TRUE(std::binary_search(keys.begin(), keys.end(), evdev))
                << name << " byte 0x" << std::hex << ch << " needs key " << std::dec << evdev;
        }
        // Only what it needs: no keypad, no function keys.
        EXPECT_FALSE(std::binary_search(keys.begin(), keys.end(), std::uint16_t{KEY_F1})) << name;
        EXPECT_LT(keys.size(), 80u) << name;
    }
}

TEST(UinputKeyboardDevice, CharacterBecomesEvdevEventsWithShiftAndKeyCodeMinus8) {
    struct Row {
        const char* layout;
        unsigned char ch;
        std::vector<std::pair<int, int>> expected;
    };
    // Value 1 is a press and 0 a release. Each sequence opens with a Shift release, whatever came
    // before. The five events of 'A' are ten records in the stream, since a report follows each.
    const Row rows[] = {
        {"us", 'A', {{KEY_LEFTSHIFT, 0}, {KEY_LEFTSHIFT, 1}, {KEY_A, 1}, {KEY_A, 0}, {KEY_LEFTSHIFT, 0}}},
        {"us", '1', {{KEY_LEFTSHIFT, 0}, {KEY_1, 1}, {KEY_1, 0}}},
        {"de", 'z', {{KEY_LEFTSHIFT, 0}, {KEY_Y, 1}, {KEY_Y, 0}}},
        {"fr", '1', {{KEY_LEFTSHIFT, 0}, {KEY_1, 1}, {KEY_1, 0}}}, // digits get no Shift
        {"fr", 'A', {{KEY_LEFTSHIFT, 0}, {KEY_LEFTSHIFT, 1}, {KEY_Q, 1}, {KEY_Q, 0}, {KEY_LEFTSHIFT, 0}}},
        {"us", 0xE4, {{KEY_LEFTSHIFT, 0}}}, // no key: only the Shift release
    };
    for (const Row& row : rows) {
        // A new harness per row starts with an empty stream, so the events read back belong to
        // this character alone.
        Harness h(layout(row.layout));
        // The lookup and the events can differ about Shift: for '1' on fr keyScan reports
        // shift(KEY_1), yet charEvents yields no Shift press.
        const keys::CharEvents events = keys::charEvents(row.ch, h.keyboard.keyScan(row.ch));
        h.keyboard.send({events.begin(), events.end()});
        EXPECT_EQ(h.keyEvents(), row.expected) << row.layout << " byte 0x" << std::hex << int{row.ch};
    }
}

TEST(UinputKeyboardDevice, ShiftLeftDownIsReleasedWhenTheKeyboardGoes) {
    auto h = std::make_unique<Harness>(layout("us"));
    const keys::KeyEvent shiftDown{keys::kShift, keys::KeyDir::Press};
    h->keyboard.send({&shiftDown, 1});
    // The duplicate must be taken before the harness goes, as its memfd is closed with it and the
    // stream would be lost.
    UniqueFd stream(::dup(h->memfd.get()));
    // Four records are expected: Shift press, report, Shift release, report. Without the release
    // the read comes back short and the assertion stops the test.
    std::vector<input_event> raw(4);
    h.reset();
    ASSERT_EQ(::pread(stream.get(), raw.data(), raw.size() * sizeof(input_event), 0),
              static_cast<ssize_t>(raw.size() * sizeof(input_event)));
    EXPECT_EQ(raw[0].code, KEY_LEFTSHIFT);
    EXPECT_EQ(raw[0].value, 1);
    EXPECT_EQ(raw[2].code, KEY_LEFTSHIFT);
    EXPECT_EQ(raw[2].value, 0);
    EXPECT_EQ(raw[3].type, EV_SYN);
}

} // namespace
} // namespace keyboard
