// SPDX-License-Identifier: MIT
// Runs inside the virtual machine (tests/vm/vm_host_test.cpp boots it): the
// uinput backend makes a real device on Debian's uinput, and an evdev reader
// of the test's own finds it by name and sees what it types: the key and the
// Shift state of each character on `us` and `de`, nothing for a character
// the layout lacks, and no key left down however typing ends.
#include <linux/input.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Evdev.h"
#include "VmLink.h"
#include "keys/KeyEvents.h"
#include "keys/Pause.h"
#include "keys/TypingRoutine.h"
#include "platform/keyboard/uinput/UinputDevice.h"
#include "platform/keyboard/uinput/UinputKeyboard.h"

namespace {

using namespace std::chrono_literals;
using testsupport::vm::EvdevReader;
using testsupport::vm::Stroke;

class UinputOnKernel : public testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::vm::HostLink().usable()) GTEST_SKIP() << "runs inside the virtual machine only (tests/vm)";
    }

    // The program's backend on the kernel's /dev/uinput with the layout given.
    std::unique_ptr<keys::Keyboard> keyboard(const char* layout) {
        auto made = std::make_unique<keyboard::UinputKeyboard>(
            keyboard::KeyboardConfig{"pc105", layout, "", ""},
            [](std::span<const std::uint16_t> keys) { return keyboard::UinputDevice::Create(keys); });
        reader = EvdevReader::Find(keyboard::UinputDevice::kName);
        return made;
    }
    // Types one character as a notification does.
    static void type(keys::Keyboard& kb, unsigned char ch) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kb.msUntilReady()));
        const keys::CharEvents events = keys::charEvents(ch, kb.keyScan(ch));
        kb.send({events.begin(), events.end()});
    }

    EvdevReader reader;
};

TEST_F(UinputOnKernel, EachCharacterIsItsKeyWithShiftAsTheLayoutHasItOrNothing) {
    struct Row {
        const char* layout;
        unsigned char ch;
        std::vector<Stroke> strokes;
    };
    const Row rows[] = {
        {"us", 'a', {{KEY_A, false}}},
        {"us", 'A', {{KEY_A, true}}},
        {"us", 'z', {{KEY_Z, false}}},
        {"us", '1', {{KEY_1, false}}},
        {"us", '!', {{KEY_1, true}}},
        {"us", '@', {{KEY_2, true}}},
        {"us", ';', {{KEY_SEMICOLON, false}}},
        {"us", '\r', {{KEY_ENTER, false}}},
        {"us", 0xE4, {}}, // ä: not on the layout
        {"de", 'z', {{KEY_Y, false}}},
        {"de", 'y', {{KEY_Z, false}}},
        {"de", 'Z', {{KEY_Y, true}}},
        {"de", '"', {{KEY_2, true}}},
        {"de", '1', {{KEY_1, false}}},
        {"de", 0xE4, {{KEY_APOSTROPHE, false}}}, // ä
        {"de", 0xDF, {{KEY_MINUS, false}}},      // ß
        {"de", 0xA7, {{KEY_3, true}}},           // §
        {"de", 0xFF, {}},                        // ÿ: not on the layout
    };
    for (const char* layout : {"us", "de"}) {
        SCOPED_TRACE(layout);
        std::unique_ptr<keys::Keyboard> kb = keyboard(layout);
        ASSERT_TRUE(reader.open()) << "no input device named " << keyboard::UinputDevice::kName;
        for (const Row& row : rows) {
            if (std::string(row.layout) != layout) continue;
            SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << int{row.ch});
            reader.clear();
            type(*kb, row.ch);
            if (row.strokes.empty())
                reader.readFor(200ms);
            else
                reader.readUntil(
                    [&](const auto&) { return reader.strokes().size() >= row.strokes.size() && reader.down().empty(); },
                    5s);
            EXPECT_EQ(reader.strokes(), row.strokes) << "seen" << testsupport::vm::Describe(reader.strokes())
                                                     << ", expected" << testsupport::vm::Describe(row.strokes);
            EXPECT_TRUE(reader.down().empty());
            EXPECT_TRUE(reader.kernelDown().empty());
        }
        kb.reset();
        EXPECT_TRUE(reader.readToRemoval()) << "the device outlived its keyboard";
    }
}

// evdev answers ENODEV once its device is gone, and drops what was still
// queued for the reader: the releases written just before UI_DEV_DESTROY are
// not seen here. The kernel releases what is down at the unregister anyway;
// what can be seen is that the device goes with its keyboard.
TEST_F(UinputOnKernel, TheDeviceGoesWithTheKeyboardMidCharacter) {
    std::unique_ptr<keys::Keyboard> kb = keyboard("us");
    ASSERT_TRUE(reader.open());
    std::this_thread::sleep_for(std::chrono::milliseconds(kb->msUntilReady()));
    const keys::KeyEvent half[] = {{keys::kShift, keys::KeyDir::Press},
                                   {static_cast<keys::Key>(kb->keyScan('a') & 0xFF), keys::KeyDir::Press}};
    kb->send(half);
    ASSERT_TRUE(reader.readUntil([&](const auto&) { return reader.down().size() == 2; }));
    EXPECT_EQ(reader.kernelDown(), (std::set<std::uint16_t>{KEY_A, KEY_LEFTSHIFT}));
    kb.reset();
    EXPECT_TRUE(reader.readToRemoval()) << "the device outlived its keyboard";
    EXPECT_FALSE(std::filesystem::exists(reader.node()));
}

// Ticks of the steady clock; messages are only waited for.
class SleepingPump final : public keys::MessagePump {
public:
    void processMessages(std::int32_t maxWaitMs) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(maxWaitMs, 1)));
    }
};

TEST_F(UinputOnKernel, NothingIsLeftDownWhenTheRunIsStoppedMidText) {
    std::unique_ptr<keys::Keyboard> kb = keyboard("us");
    ASSERT_TRUE(reader.open());
    keys::SteadyTickClock clock;
    SleepingPump pump;
    const keys::TypingRoutine routine(clock, pump);
    int pauses = 0;
    // Stop after the third character's pause: the text already read is
    // still typed, and the notification ends with Shift up.
    routine({.delay = [] { return 2; },
             .keyboard = [&]() -> keys::Keyboard& { return *kb; },
             .read = [] { return std::string("Stop MID Text"); },
             .runEnded = [&] { return ++pauses > 3; }});
    reader.readFor(300ms);
    EXPECT_GE(reader.strokes().size(), 1u);
    EXPECT_TRUE(reader.down().empty());
    EXPECT_TRUE(reader.kernelDown().empty());
}

} // namespace
