// SPDX-License-Identifier: MIT
// The typing routine alone: a recording keyboard, a clock that moves only when
// the routine waits, and a read that hands out a prepared text.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "FakeKeyboard.h"
#include "keys/TypingRoutine.h"
#include "platform/vcl/SysUtils.h"

namespace {

using keys::KeyDir;
using keys::KeyEvent;
using keys::kShift;

// Time passes only while the routine waits; each wait is noted with the
// number of keys sent before it.
struct FakeTime final : keys::TickClock, keys::MessagePump {
    std::uint32_t now = 0;
    std::vector<std::pair<std::size_t, std::int32_t>> waits; // (events sent so far, ms asked)
    const testsupport::RecordingKeyboard* keyboard = nullptr;
    std::size_t haltAfterPasses = SIZE_MAX;
    std::function<void()> onPass; // what the user interface does meanwhile

    std::uint32_t ticks() override { return now; }
    void processMessages(std::int32_t maxWaitMs) override {
        waits.emplace_back(keyboard ? keyboard->log.size() : 0, maxWaitMs);
        if (maxWaitMs > 0) now += static_cast<std::uint32_t>(maxWaitMs);
        if (onPass) onPass();
    }
    bool halted() const override { return waits.size() >= haltAfterPasses; }
};

struct Routine {
    FakeTime time;
    testsupport::RecordingKeyboard keyboard;
    int reads = 0;
    int keyboardAsked = 0;

    keys::TypingRoutine routine{time, time};

    Routine() { time.keyboard = &keyboard; }
    void type(
        const char* delay, std::string text, keys::TypingRoutine::RunEnded ended = [] { return false; }) {
        routine({.delay = [delay] { return vcl::StrToInt(delay); },
                 .keyboard = [&]() -> keys::Keyboard& {
                     ++keyboardAsked;
                     return keyboard;
                 },
                 .read =
                     [&] {
                         ++reads;
                         return text;
                     },
                 .runEnded = std::move(ended)});
    }
};

TEST(TypingRoutine, APauseBeforeEachCharacterItsEventsAndAShiftReleaseAtTheEnd) {
    Routine r;
    r.type("20", "Ab");
    const std::vector<KeyEvent> expected{
        {kShift, KeyDir::Release}, {kShift, KeyDir::Press},   {'A', KeyDir::Press},
        {'A', KeyDir::Release},    {kShift, KeyDir::Release}, {kShift, KeyDir::Release},
        {'B', KeyDir::Press},      {'B', KeyDir::Release},    {kShift, KeyDir::Release}};
    EXPECT_EQ(r.keyboard.log, expected);
    EXPECT_EQ(r.reads, 1);
    EXPECT_EQ(r.time.now, 40u) << "20 ms before each character, the first included";
    // Each pause comes before its character's events: 0 events before the first, 5 before the second.
    ASSERT_GE(r.time.waits.size(), 2u);
    EXPECT_EQ(r.time.waits.front(), (std::pair<std::size_t, std::int32_t>{0, 20}));
}

TEST(TypingRoutine, ADelayTextThatIsNoIntegerStopsBeforeTheReadAndSendsNothing) {
    for (const char* delay : {"abc", "", "5 "}) {
        Routine r;
        EXPECT_THROW(r.type(delay, "xy"), vcl::EConvertError) << '"' << delay << '"';
        EXPECT_EQ(r.reads, 0) << "the bytes stay waiting";
        EXPECT_TRUE(r.keyboard.log.empty());
    }
}

TEST(TypingRoutine, NothingReadStillEndsWithOneShiftRelease) {
    Routine r;
    r.type("0", "");
    EXPECT_EQ(r.keyboard.log, std::vector<KeyEvent>{keys::kShiftRelease});
}

TEST(TypingRoutine, AKeyboardNotYetReadyLengthensTheFirstPause) {
    Routine r;
    r.keyboard.settle = std::chrono::milliseconds(10'000); // far longer than any run of this test
    r.type("0", "a");
    ASSERT_FALSE(r.time.waits.empty());
    EXPECT_GT(r.time.waits.front().second, 9'000);
}

// The user holds Alt while a text is typed: no character goes out until they
// let go, however long that takes, and the window's messages are processed
// meanwhile (their Alt+T is Stop). A program that ends ends the wait too.
TEST(TypingRoutine, AModifierTheUserHoldsHoldsBackTheNextCharacterUntilLetGo) {
    struct Case {
        const char* name;
        bool halt; // instead of letting go, the program ends
        const char* typed;
    };
    for (const Case& c : {Case{"let go", false, "abc"}, Case{"the program ends meanwhile", true, "a"}}) {
        SCOPED_TRACE(c.name);
        Routine r;
        bool holding = false;
        int passesHeld = 0;
        std::size_t sentBeforeHold = 0;
        bool sentWhileHeld = false;
        r.keyboard.userHolds = [&] { return holding; };
        r.time.onPass = [&] {
            if (r.keyboard.typed() == "a" && passesHeld == 0 && !holding) { // before 'b'
                holding = true;
                sentBeforeHold = r.keyboard.log.size();
            }
            if (!holding) return;
            sentWhileHeld = sentWhileHeld || r.keyboard.log.size() != sentBeforeHold;
            if (++passesHeld == 50) {
                if (c.halt)
                    r.time.haltAfterPasses = 0;
                else
                    holding = false;
            }
        };
        // A pause long enough to press a key in: at delay 0 the look before
        // each character is the only one.
        r.type("5", "abc");
        EXPECT_EQ(r.keyboard.typed(), c.typed);
        EXPECT_FALSE(sentWhileHeld) << "a key went out while the modifier was held";
        EXPECT_EQ(passesHeld, 50) << "messages were not processed while waiting";
    }
}

TEST(TypingRoutine, AHaltedPumpTypesNoFurtherCharacter) {
    Routine r;
    r.time.haltAfterPasses = 2; // halted during the second character's pause
    r.type("0", "abc");
    EXPECT_EQ(r.keyboard.typed(), "a");
    EXPECT_EQ(r.keyboard.log.back(), keys::kShiftRelease);
}

// Start pressed again during a pause runs the new run's notification inside
// it; a Stop during that one ends it at its next pause, while the outermost
// routine still types the rest of the text it read.
TEST(TypingRoutine, AStoppedInnerRunEndsAtItsNextPauseAndTheOutermostFinishesItsText) {
    Routine r;
    bool innerStopped = false;
    bool started = false;
    r.time.onPass = [&] {
        if (!started) {
            started = true;
            r.type("0", "xyz", [&] { return innerStopped; });
        } else if (r.keyboard.typed() == "x") {
            innerStopped = true; // Stop, in the pause before the inner run's second character
        }
    };
    r.type("0", "abc", [] { return true; });
    EXPECT_EQ(r.keyboard.typed(), "xabc");
    EXPECT_EQ(r.keyboard.log.back(), keys::kShiftRelease);
    EXPECT_EQ(r.routine.depth(), 0);
}

TEST(TypingRoutine, NestingIsBoundedAndTheNotificationPastTheBoundReadsNothing) {
    Routine r;
    int deepest = 0;
    r.time.onPass = [&] {
        deepest = std::max(deepest, r.routine.depth());
        r.type("0", "a");
    };
    r.type("0", "a");
    EXPECT_EQ(deepest, keys::TypingRoutine::kMaxNesting);
    EXPECT_EQ(r.reads, keys::TypingRoutine::kMaxNesting) << "the bytes past the bound stay waiting";
    EXPECT_EQ(r.keyboard.typed(), std::string(keys::TypingRoutine::kMaxNesting, 'a'));
    EXPECT_EQ(r.routine.depth(), 0);
}

} // namespace
