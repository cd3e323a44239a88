// SPDX-License-Identifier: MIT
// The uinput backend: the device's event stream, read back from a stand-in
// descriptor, and its creation as far as the machine offers /dev/uinput; the
// keyboard over it without a device: the layout lookup of `us`, `de` and `fr`
// from libxkbcommon, the keys the device is made with, and the evdev stream
// that one character becomes.
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Process.h"
#include "keys/KeyEvents.h"
#include "keys/Pause.h"
#include "platform/keyboard/uinput/UinputDevice.h"
#include "platform/keyboard/uinput/UinputKeyboard.h"
#include "platform/keyboard/xkb/Keymap.h"

namespace keyboard {
namespace {

using keys::KeyboardError;
using Kind = KeyboardError::Kind;

struct Ev {
    std::uint16_t type;
    std::uint16_t code;
    std::int32_t value;
    bool operator==(const Ev&) const = default;
};

void PrintTo(const Ev& e, std::ostream* os) {
    *os << "{" << e.type << "," << e.code << "," << e.value << "}";
}

constexpr Ev key(std::uint16_t code, std::int32_t value) {
    return {EV_KEY, code, value};
}
constexpr Ev kSyn{EV_SYN, SYN_REPORT, 0};

// A memfd takes everything the device writes; a second descriptor on it reads
// the stream back from the start.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(file_.valid()) << std::strerror(errno); }

    std::unique_ptr<UinputDevice> device(UinputDevice::Clock::duration settle = {},
                                         UinputDevice::Sleeper sleeper = {}) {
        UniqueFd fd(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0));
        EXPECT_TRUE(fd.valid());
        return UinputDevice::OverStream(std::move(fd), settle, std::move(sleeper));
    }

    std::vector<Ev> written() const {
        struct stat st {};
        EXPECT_EQ(::fstat(file_.get(), &st), 0);
        EXPECT_EQ(st.st_size % static_cast<off_t>(sizeof(input_event)), 0) << "torn event";
        std::vector<input_event> raw(static_cast<std::size_t>(st.st_size) / sizeof(input_event));
        EXPECT_EQ(::pread(file_.get(), raw.data(), raw.size() * sizeof(input_event), 0),
                  static_cast<ssize_t>(raw.size() * sizeof(input_event)));
        std::vector<Ev> out;
        for (const input_event& e : raw) out.push_back({e.type, e.code, e.value});
        return out;
    }

    UniqueFd file_{::memfd_create("uinput-stream", MFD_CLOEXEC)};
};

TEST_F(StreamTest, EveryKeyEventIsFollowedBySynReportInOrder) {
    auto dev = device();
    const std::array<EvdevKeyEvent, 4> charA{
        {{KEY_LEFTSHIFT, false}, {KEY_LEFTSHIFT, true}, {KEY_A, true}, {KEY_A, false}}};
    dev->send(charA);
    const std::array<EvdevKeyEvent, 2> digit{{{KEY_LEFTSHIFT, false}, {KEY_1, true}}};
    dev->send(digit);

    const std::vector<Ev> expected{
        key(KEY_LEFTSHIFT, 0), kSyn, key(KEY_LEFTSHIFT, 1), kSyn, key(KEY_A, 1), kSyn,
        key(KEY_A, 0),         kSyn, key(KEY_LEFTSHIFT, 0), kSyn, key(KEY_1, 1), kSyn,
    };
    EXPECT_EQ(written(), expected);
    EXPECT_TRUE(dev->isDown(KEY_1));
    EXPECT_FALSE(dev->isDown(KEY_A));
    EXPECT_FALSE(dev->isDown(KEY_LEFTSHIFT));
}

TEST_F(StreamTest, DestructionReleasesEveryKeyStillDownAndNothingElse) {
    auto dev = device();
    const std::array<EvdevKeyEvent, 1> shift{{{KEY_LEFTSHIFT, true}}};
    const std::array<EvdevKeyEvent, 2> typed{{{KEY_B, true}, {KEY_B, false}}};
    const std::array<EvdevKeyEvent, 1> held{{{KEY_Q, true}}};
    dev->send(shift);
    dev->send(typed);
    dev->send(held);
    const std::size_t before = written().size();
    dev.reset();

    const std::vector<Ev> all = written();
    ASSERT_EQ(all.size(), before + 4);
    const std::vector<Ev> tail(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    const std::vector<Ev> expected{key(KEY_Q, 0), kSyn, key(KEY_LEFTSHIFT, 0), kSyn};
    EXPECT_EQ(tail, expected);
}

TEST_F(StreamTest, NothingIsWrittenAtDestructionWhenNoKeyIsDown) {
    auto dev = device();
    const std::array<EvdevKeyEvent, 2> typed{{{KEY_B, true}, {KEY_B, false}}};
    dev->send(typed);
    dev.reset();
    EXPECT_EQ(written().size(), 4u);
}

TEST_F(StreamTest, FirstKeyWaitsOutTheSettleTimeOnceOnly) {
    std::vector<UinputDevice::Clock::duration> sleeps;
    const auto settle = std::chrono::hours(1); // recorded, never slept
    auto dev = device(settle, [&](UinputDevice::Clock::duration d) { sleeps.push_back(d); });
    EXPECT_TRUE(sleeps.empty()) << "creation itself must not wait";

    const std::array<EvdevKeyEvent, 2> typed{{{KEY_B, true}, {KEY_B, false}}};
    dev->send(typed);
    dev->send(typed);
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_LE(sleeps[0], settle);
    EXPECT_GT(sleeps[0], settle - std::chrono::minutes(1));
    EXPECT_EQ(written().size(), 8u);
}

// The final Shift release of a run that typed nothing (an empty read, a
// pause cut short) comes right after creation: nothing is down, so it goes
// out without a sleep and leaves the settle time to the next character.
TEST_F(StreamTest, ReleasesOfKeysThatAreUpGoOutBeforeReadyWithoutASleep) {
    std::vector<UinputDevice::Clock::duration> sleeps;
    auto dev = device(std::chrono::hours(1), [&](UinputDevice::Clock::duration d) { sleeps.push_back(d); });

    const std::array<EvdevKeyEvent, 1> shiftRelease{{{KEY_LEFTSHIFT, false}}};
    dev->send(shiftRelease);
    dev->send(shiftRelease);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(written(), (std::vector<Ev>{key(KEY_LEFTSHIFT, 0), kSyn, key(KEY_LEFTSHIFT, 0), kSyn}));
    EXPECT_GT(dev->msUntilReady(), 3'600'000 - 60'000) << "the settle time still lies ahead";

    const std::array<EvdevKeyEvent, 2> typed{{{KEY_B, true}, {KEY_B, false}}};
    dev->send(typed);
    EXPECT_EQ(sleeps.size(), 1u) << "a key sent too early waits";
}

// What the typing routine waits out before the first key, instead of the
// device sleeping on the user-interface thread.
TEST_F(StreamTest, TellsTheSettleTimeStillToComeUntilTheFirstKey) {
    const auto settle = std::chrono::hours(1);
    auto dev = device(settle, [](UinputDevice::Clock::duration) {});
    const std::int32_t left = dev->msUntilReady();
    EXPECT_LE(left, 3'600'000 + 1);
    EXPECT_GT(left, 3'600'000 - 60'000);

    const std::array<EvdevKeyEvent, 2> typed{{{KEY_B, true}, {KEY_B, false}}};
    dev->send(typed);
    EXPECT_EQ(dev->msUntilReady(), 0);
    EXPECT_EQ(device()->msUntilReady(), 0) << "no settle time, nothing to wait for";
}

// Waits as the typing routine does: a pause on the millisecond counter. With
// messages arriving all the time, the pause ends at the first tick that
// completes its length, which may be up to a tick short in real time.
class BusyPump final : public keys::MessagePump {
public:
    void processMessages(std::int32_t maxWaitMs) override {
        if (maxWaitMs > 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
};

// After the pause that msUntilReady() asked for, the first key goes out
// without a sleep, wherever in a millisecond the settle time ends.
TEST_F(StreamTest, KeyAfterThePauseOfMsUntilReadyTakesNoSleep) {
    keys::SteadyTickClock ticks;
    BusyPump pump;
    for (int us = 100; us <= 3000; us += 37) {
        std::vector<UinputDevice::Clock::duration> sleeps;
        auto dev = device(std::chrono::microseconds(us), [&](UinputDevice::Clock::duration d) { sleeps.push_back(d); });
        keys::pause(dev->msUntilReady(), ticks, pump);
        const std::array<EvdevKeyEvent, 2> typed{{{KEY_B, true}, {KEY_B, false}}};
        dev->send(typed);
        EXPECT_TRUE(sleeps.empty()) << "settle " << us << " us: slept on the interface thread";
    }
}

TEST(UinputStream, FailedWriteIsReportedWithItsErrnoAndKeepsTheKeyDown) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd readEnd(fds[0]);
    auto dev = UinputDevice::OverStream(UniqueFd(fds[1]));
    const std::array<EvdevKeyEvent, 1> press{{{KEY_A, true}}};
    dev->send(press);

    // The reader goes away: the next write fails with EPIPE (SIGPIPE ignored
    // meanwhile, as the real device never raises it).
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
    readEnd.reset();
    const std::array<EvdevKeyEvent, 1> release{{{KEY_A, false}}};
    try {
        dev->send(release);
        ADD_FAILURE() << "a failed write must not pass as sent";
    } catch (const KeyboardError& e) {
        EXPECT_EQ(e.kind(), Kind::Io);
        EXPECT_EQ(e.osError(), EPIPE);
    }
    // The release did not go out, so the key still counts as down and is
    // released again at the end.
    EXPECT_TRUE(dev->isDown(KEY_A));
    dev.reset();
    ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(UinputOpenError, KindFollowsTheErrnoOfTheOpen) {
    struct Row {
        int err;
        Kind kind;
    };
    const Row rows[] = {
        {ENOENT, Kind::UinputMissing},
        {ENODEV, Kind::UinputMissing},
        {ENXIO, Kind::UinputMissing},
        {EACCES, Kind::UinputDenied},
        {EPERM, Kind::UinputDenied},
        {EIO, Kind::Io},
        {EMFILE, Kind::Io},
    };
    for (const Row& row : rows) {
        const KeyboardError e = UinputOpenError(row.err, "/dev/uinput");
        EXPECT_EQ(e.kind(), row.kind) << std::strerror(row.err);
        EXPECT_EQ(e.osError(), row.err);
        EXPECT_NE(std::string(e.what()).find("/dev/uinput"), std::string::npos);
    }
}

class UinputCreateTest : public ::testing::Test {
protected:
    const testsupport::ScratchDir scratch_{"quilbe-uinput"};
    const std::filesystem::path dir_ = scratch_.path();
};

TEST_F(UinputCreateTest, MissingNodeIsUinputMissing) {
    const std::array<std::uint16_t, 1> keys{KEY_A};
    const std::string path = (dir_ / "uinput").string();
    try {
        UinputDevice::Create(keys, path.c_str());
        FAIL() << "created a device on a missing node";
    } catch (const KeyboardError& e) {
        EXPECT_EQ(e.kind(), Kind::UinputMissing);
        EXPECT_EQ(e.osError(), ENOENT);
    }
}

TEST_F(UinputCreateTest, NodeThatIsNoUinputDeviceFailsCleanly) {
    // Opened, then the first ioctl fails: the half-built device is only closed.
    const std::string path = (dir_ / "not-uinput").string();
    std::ofstream(path) << "";
    const std::array<std::uint16_t, 1> keys{KEY_A};
    try {
        UinputDevice::Create(keys, path.c_str());
        FAIL() << "created a device on a plain file";
    } catch (const KeyboardError& e) {
        EXPECT_EQ(e.kind(), Kind::Io);
        EXPECT_EQ(e.osError(), ENOTTY);
    }
}

// The event node of a created device, found through sysfs.
std::string EventNodeOf(const std::string& sysName) {
    const std::filesystem::path dir = "/sys/devices/virtual/input/" + sysName;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("event", 0) == 0) return "/dev/input/" + name;
    }
    return {};
}

TEST(UinputRealDevice, OffersOnlyItsKeysAndDeliversTheStream) {
    if (::access(UinputDevice::kDefaultPath, F_OK) != 0)
        GTEST_SKIP() << "/dev/uinput is absent on this machine (uinput module not loaded or "
                        "not available), so no real virtual keyboard can be created";

    const std::array<std::uint16_t, 2> keys{KEY_A, KEY_LEFTSHIFT};
    std::unique_ptr<UinputDevice> dev;
    try {
        dev = UinputDevice::Create(keys);
    } catch (const KeyboardError& e) {
        if (e.kind() == Kind::UinputDenied) GTEST_SKIP() << "no permission: " << e.what();
        throw;
    }
    const std::string node = EventNodeOf(dev->sysName());
    ASSERT_FALSE(node.empty()) << "no event node for " << dev->sysName();
    UniqueFd evdev(::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(evdev.valid()) << node << ": " << std::strerror(errno);
    // Grabbed, so the test's keys reach this reader and no window of the desktop.
    ASSERT_EQ(::ioctl(evdev.get(), EVIOCGRAB, 1), 0) << std::strerror(errno);

    std::array<char, 64> name{};
    ASSERT_GE(::ioctl(evdev.get(), EVIOCGNAME(name.size() - 1), name.data()), 0);
    EXPECT_STREQ(name.data(), UinputDevice::kName);
    input_id id{};
    ASSERT_EQ(::ioctl(evdev.get(), EVIOCGID, &id), 0);
    EXPECT_EQ(id.bustype, BUS_VIRTUAL);
    std::array<unsigned char, KEY_CNT / 8 + 1> bits{};
    ASSERT_GE(::ioctl(evdev.get(), EVIOCGBIT(EV_KEY, bits.size()), bits.data()), 0);
    for (unsigned code = 0; code < KEY_CNT; ++code) {
        const bool set = (bits[code / 8] >> (code % 8)) & 1;
        EXPECT_EQ(set, code == KEY_A || code == KEY_LEFTSHIFT) << "key " << code;
    }

    const std::array<EvdevKeyEvent, 3> events{{{KEY_LEFTSHIFT, true}, {KEY_A, true}, {KEY_A, false}}};
    dev->send(events);
    const std::vector<Ev> expected{key(KEY_LEFTSHIFT, 1), kSyn, key(KEY_A, 1), kSyn, key(KEY_A, 0), kSyn};
    std::vector<Ev> seen;
    while (seen.size() < expected.size()) {
        pollfd p{evdev.get(), POLLIN, 0};
        // Bounded so that a lost event fails the test instead of hanging it.
        if (::poll(&p, 1, 2000) <= 0) break;
        input_event e{};
        while (::read(evdev.get(), &e, sizeof e) == static_cast<ssize_t>(sizeof e))
            seen.push_back({e.type, e.code, e.value});
    }
    EXPECT_EQ(seen, expected);
    ::ioctl(evdev.get(), EVIOCGRAB, 0);
}

using keys::KeyScan;

// XKB key code of an evdev key, as the lookup reports it.
constexpr KeyScan kc(int evdev) {
    return static_cast<KeyScan>(evdev + 8);
}
constexpr KeyScan shift(int evdev) {
    return static_cast<KeyScan>(0x100 | (evdev + 8));
}
constexpr KeyScan altGr(int evdev) {
    return static_cast<KeyScan>(0x600 | (evdev + 8));
}

// The backend over a memfd instead of /dev/uinput; keeps the key list it was
// asked to offer.
struct Harness {
    explicit Harness(const KeyboardConfig& config)
        : memfd(::memfd_create("uinput-keyboard", MFD_CLOEXEC)),
          keyboard(config, [this](std::span<const std::uint16_t> keys) {
              offered.assign(keys.begin(), keys.end());
              return UinputDevice::OverStream(UniqueFd(::dup(memfd.get())));
          }) {}

    // Key events (code, value) in the stream, checking that each is followed
    // by its SYN_REPORT.
    std::vector<std::pair<int, int>> keyEvents() const {
        struct stat st {};
        EXPECT_EQ(::fstat(memfd.get(), &st), 0);
        std::vector<input_event> raw(static_cast<std::size_t>(st.st_size) / sizeof(input_event));
        EXPECT_EQ(::pread(memfd.get(), raw.data(), raw.size() * sizeof(input_event), 0),
                  static_cast<ssize_t>(raw.size() * sizeof(input_event)));
        std::vector<std::pair<int, int>> out;
        for (std::size_t i = 0; i < raw.size(); i += 2) {
            EXPECT_EQ(raw[i].type, EV_KEY);
            EXPECT_TRUE(i + 1 < raw.size() && raw[i + 1].type == EV_SYN && raw[i + 1].code == SYN_REPORT);
            out.emplace_back(raw[i].code, raw[i].value);
        }
        return out;
    }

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
        EXPECT_NE(std::string(e.what()).find("no-such-layout"), std::string::npos);
    }
}

TEST(UinputKeyboardDevice, OffersEveryKeyTheLookupCanPressAndShift) {
    for (const char* name : {"us", "de", "fr"}) {
        Harness h(layout(name));
        const auto& keys = h.offered;
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
        EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end()) << "duplicates";
        EXPECT_TRUE(std::binary_search(keys.begin(), keys.end(), std::uint16_t{KEY_LEFTSHIFT})) << name;
        for (unsigned ch = 0; ch < 256; ++ch) {
            const KeyScan scan = h.keyboard.keyScan(static_cast<unsigned char>(ch));
            if (scan < 0) continue;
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
    const Row rows[] = {
        {"us", 'A', {{KEY_LEFTSHIFT, 0}, {KEY_LEFTSHIFT, 1}, {KEY_A, 1}, {KEY_A, 0}, {KEY_LEFTSHIFT, 0}}},
        {"us", '1', {{KEY_LEFTSHIFT, 0}, {KEY_1, 1}, {KEY_1, 0}}},
        {"de", 'z', {{KEY_LEFTSHIFT, 0}, {KEY_Y, 1}, {KEY_Y, 0}}},
        {"fr", '1', {{KEY_LEFTSHIFT, 0}, {KEY_1, 1}, {KEY_1, 0}}}, // digits get no Shift
        {"fr", 'A', {{KEY_LEFTSHIFT, 0}, {KEY_LEFTSHIFT, 1}, {KEY_Q, 1}, {KEY_Q, 0}, {KEY_LEFTSHIFT, 0}}},
        {"us", 0xE4, {{KEY_LEFTSHIFT, 0}}}, // no key: only the Shift release
    };
    for (const Row& row : rows) {
        Harness h(layout(row.layout));
        const keys::CharEvents events = keys::charEvents(row.ch, h.keyboard.keyScan(row.ch));
        h.keyboard.send({events.begin(), events.end()});
        EXPECT_EQ(h.keyEvents(), row.expected) << row.layout << " byte 0x" << std::hex << int{row.ch};
    }
}

TEST(UinputKeyboardDevice, ShiftLeftDownIsReleasedWhenTheKeyboardGoes) {
    auto h = std::make_unique<Harness>(layout("us"));
    const keys::KeyEvent shiftDown{keys::kShift, keys::KeyDir::Press};
    h->keyboard.send({&shiftDown, 1});
    UniqueFd stream(::dup(h->memfd.get()));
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

// Under a compositor the table is the session's and follows its switches; the
// device offers the keys of every layout of the keymap, so that a switch
// needs no new device.
TEST(UinputKeyboardSession, FollowsTheSessionsLayoutSwitchesWithOneDevice) {
    const XkbKeymap keymap = CompileKeymap(KeyboardConfig{"pc105", "ru,de", "", ""});
    ASSERT_TRUE(keymap);
    std::vector<std::uint16_t> offered;
    std::optional<ScanTable> next;
    UniqueFd memfd(::memfd_create("uinput-keyboard", MFD_CLOEXEC));
    UinputKeyboard keyboard(
        ScanTable::Build(keymap.get(), 0), KeysOfKeymap(keymap.get()),
        [&](std::span<const std::uint16_t> keys) {
            offered.assign(keys.begin(), keys.end());
            return UinputDevice::OverStream(UniqueFd(::dup(memfd.get())));
        },
        [&] { return std::exchange(next, std::nullopt); });

    // The Russian layout types no Latin letter; the device still has their keys.
    EXPECT_EQ(keyboard.keyScan('z'), keys::kNoKey);
    for (const int key : {KEY_A, KEY_Y, KEY_Z, KEY_LEFTBRACE, KEY_LEFTSHIFT})
        EXPECT_TRUE(std::binary_search(offered.begin(), offered.end(), static_cast<std::uint16_t>(key))) << key;

    // The session switched to its German layout.
    next = ScanTable::Build(keymap.get(), 1);
    EXPECT_EQ(keyboard.keyScan('z'), kc(KEY_Y));
    EXPECT_EQ(keyboard.keyScan(0xFC), kc(KEY_LEFTBRACE)); // ü
    // No news: the table stays.
    EXPECT_EQ(keyboard.keyScan('Z'), shift(KEY_Y));
}

} // namespace
} // namespace keyboard
