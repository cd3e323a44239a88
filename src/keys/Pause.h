// SPDX-License-Identifier: MIT
// The pause before each typed character: pure logic over a tick counter and a
// message pump, so that its rules (and the wrap of the counter) are testable.
#pragma once

#include <cstdint>

namespace keys {

// A millisecond counter that wraps at 2^32.
class TickClock {
public:
    virtual ~TickClock() = default;
    virtual std::uint32_t ticks() = 0;
};

class MessagePump {
public:
    virtual ~MessagePump() = default;
    // Processes every waiting message. With maxWaitMs > 0 it first waits, at
    // most that long, for one to arrive; it may return earlier.
    virtual void processMessages(std::int32_t maxWaitMs) = 0;
    // True once the program is ending at once (a signal): pauses end early
    // and no further character is typed.
    virtual bool halted() const { return false; }
};

// Milliseconds from t0 to t as the counter sees them: modulo 2^32, signed.
constexpr std::int32_t elapsedTicks(std::uint32_t t0, std::uint32_t t) {
    return static_cast<std::int32_t>(t - t0);
}

// Waits until at least delayMs have passed by the clock, processing messages in
// every pass; at least one pass is made, so messages are processed even when
// delayMs <= 0. Instead of spinning, each pass waits for messages up to the time
// still missing. Returns early when the pump is halted.
void pause(std::int32_t delayMs, TickClock& clock, MessagePump& pump);

} // namespace keys

namespace keys {

// Milliseconds of the steady clock, truncated to 32 bits like the counter of
// the system it replaces.
class SteadyTickClock final : public TickClock {
public:
    std::uint32_t ticks() override;
};

} // namespace keys
