// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "keys/Pause.h"

namespace {

// A clock that advances only when the pump waits, as far as it was asked to
// wait (or by a fixed step, to model a pump that returns early).
struct FakeTime final : keys::TickClock, keys::MessagePump {
    std::uint32_t now = 0;
    std::int32_t stepCap = INT32_MAX;
    std::vector<std::int32_t> waits;
    std::size_t haltAfter = SIZE_MAX; // passes until a signal halts the pump

    std::uint32_t ticks() override { return now; }
    void processMessages(std::int32_t maxWaitMs) override {
        waits.push_back(maxWaitMs);
        if (maxWaitMs > 0) now += static_cast<std::uint32_t>(std::min(maxWaitMs, stepCap));
    }
    bool halted() const override { return waits.size() >= haltAfter; }
};

TEST(Pause, ZeroOrNegativeDelayProcessesMessagesOnceWithoutWaiting) {
    for (std::int32_t delay : {0, -1, INT32_MIN}) {
        FakeTime t;
        keys::pause(delay, t, t);
        EXPECT_EQ(t.waits, std::vector<std::int32_t>{0}) << delay;
        EXPECT_EQ(t.now, 0u);
    }
}

TEST(Pause, LastsAtLeastTheDelayAndWaitsOnlyForWhatIsMissing) {
    FakeTime t;
    t.stepCap = 120; // the pump returns early, as on any other message
    keys::pause(500, t, t);
    EXPECT_EQ(t.now, 500u);
    EXPECT_EQ(t.waits, (std::vector<std::int32_t>{500, 380, 260, 140, 20, 0}));
}

TEST(Pause, AHaltedPumpEndsItAfterThePassThatHaltedIt) {
    FakeTime t;
    t.stepCap = 100;
    t.haltAfter = 2;
    keys::pause(500, t, t);
    EXPECT_EQ(t.waits, (std::vector<std::int32_t>{500, 400}));
}

TEST(Pause, TheCounterWrapNeitherLengthensNorShortensIt) {
    for (std::uint32_t start : {0xFFFF'FFFFu - 100, 0xFFFF'FFFFu, 0x7FFF'FFFFu}) {
        FakeTime t;
        t.now = start;
        t.stepCap = 7;
        keys::pause(500, t, t);
        EXPECT_EQ(static_cast<std::uint32_t>(t.now - start), 500u) << start;
    }
}

TEST(Pause, ElapsedIsSignedModulo2To32) {
    EXPECT_EQ(keys::elapsedTicks(0xFFFF'FFF0u, 0x10u), 0x20);
    EXPECT_EQ(keys::elapsedTicks(10, 5), -5);
}

TEST(Pause, ACounterHalfARangeAwayDoesNotOverflowTheWait) {
    // t0, then a reading 2^31 ms away (elapsed = INT32_MIN), then 500 ms later.
    struct Jumpy final : keys::TickClock, keys::MessagePump {
        std::vector<std::uint32_t> readings{1000, 1000 + 0x8000'0000u, 1500};
        std::size_t next = 0;
        std::vector<std::int32_t> waits;
        std::uint32_t ticks() override { return readings[std::min(next++, readings.size() - 1)]; }
        void processMessages(std::int32_t w) override { waits.push_back(w); }
    } j;
    keys::pause(500, j, j);
    EXPECT_EQ(j.waits, (std::vector<std::int32_t>{INT32_MAX, 0}));
}

} // namespace
