// SPDX-License-Identifier: MIT
#include "keys/Pause.h"

#include <algorithm>
#include <limits>

namespace keys {

void pause(std::int32_t delayMs, TickClock& clock, MessagePump& pump) {
    const std::uint32_t t0 = clock.ticks();
    for (;;) {
        // Measured afresh from t0 in each pass, since the pump may return early or take longer
        // than asked.
        const std::int32_t elapsed = elapsedTicks(t0, clock.ticks());
        if (elapsed >= delayMs) {
            pump.processMessages(0);
            return;
        }
        // 64-bit: a counter that ran backwards must not overflow the wait.
        const std::int64_t missing = std::int64_t{delayMs} - elapsed;
        pump.processMessages(
            static_cast<std::int32_t>(std::min<std::int64_t>(missing, std::numeric_limits<std::int32_t>::max())));
        // Checked only after messages were processed, as they may be what halts the pump.
        if (pump.halted()) return;
    }
}

} // namespace keys

#include <chrono>

namespace keys {

std::uint32_t SteadyTickClock::ticks() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // The cast keeps the low 32 bits, so the value wraps after about 49.7 days; elapsedTicks
    // subtracts modulo 2^32 and is not disturbed by it.
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

} // namespace keys
