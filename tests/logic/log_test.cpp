// SPDX-License-Identifier: MIT
// The log: what a line holds, where it goes, and that a part logs an event
// once where it says so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeKeyboard.h"
#include "keys/TypingRoutine.h"
#include "platform/log/Log.h"

namespace {

// Captures log lines through a replaceable sink and checks their text and number. The fixture
// installs a sink that collects lines for its tests; the stderr test uses no fixture, and so sees
// the default output with program name and newline. The last test drives a typing routine into
// itself, through a message pump that calls back, up to the nesting bound.
class LogTest : public testing::Test {
protected:
    void SetUp() override {
        logging::SetSink([this](std::string_view line) { lines.emplace_back(line); });
    }
    // The sink captures this, so it must go before the fixture is destroyed, or a later Log would
    // write into a dead vector.
    void TearDown() override { logging::SetSink({}); }
    std::vector<std::string> lines;
};

TEST_F(LogTest, ALineIsFormattedAndHandedOverWithoutPrefixOrNewline) {
    logging::Log("COM %d: %s", 2, "gone");
    logging::Log("%s", std::string(5000, 'x').c_str());
    logging::Log("100%% sure");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "COM 2: gone");
    EXPECT_EQ(lines[1].size(), 5000u) << "long lines are not cut";
    EXPECT_EQ(lines[2], "100% sure");
}

TEST(LogToStandardError, CarriesTheProgramsName) {
    testing::internal::CaptureStderr();
    logging::Log("keyboard: %s", "no display");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "quilbe: keyboard: no display\n");
}

// Time moves only when asked; every pause re-enters the routine.
struct Nesting final : keys::TickClock, keys::MessagePump {
    std::uint32_t ticks() override { return 0; }
    void processMessages(std::int32_t) override {
        if (reentrant) reentrant();
    }
    std::function<void()> reentrant;
};

TEST_F(LogTest, TheNestingBoundIsLoggedOnceNotPerRefusedNotification) {
    Nesting nesting;
    testsupport::RecordingKeyboard keyboard;
    keys::TypingRoutine routine(nesting, nesting);
    int refusalsLeft = 5;
    const keys::TypingRoutine::Notification notification{.delay = [] { return 0; },
                                                         .keyboard = [&]() -> keys::Keyboard& { return keyboard; },
                                                         .read = [] { return std::string("a"); },
                                                         .runEnded = [] { return false; }};
    // Below the bound each pass nests one deeper; the || reaches the counter only at the bound, so
    // at most five calls are tried there and the recursion ends.
    nesting.reentrant = [&] {
        if (routine.depth() < keys::TypingRoutine::kMaxNesting || refusalsLeft-- > 0) routine(notification);
    };
    routine(notification);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "32 notifications already nested; further bytes wait for the next arrival");
}

} // namespace
