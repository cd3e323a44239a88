// SPDX-License-Identifier: MIT
// A client that stops reading: the largest burst it survives.
#include <unistd.h>

#include <thread>

#include "wayland/Harness.h"

namespace bench::wayland {

// Types a burst at a probe window whose client has been told not to read for one second, then
// judges whether all of it still came. The burst survives only if the probe's connection is
// unbroken and both the arrived count and the correct prefix equal its length. An error from the
// keyboard is noted in the log line but does not decide the result.
bool Harness::stalled(std::size_t burst) {
    Probe probe(sway_.socketPath(), Fmt("quilbe-bench-stall-%d-%zu", ::getpid(), burst));
    if (!sway_.Focus(probe.criteria(), 15s)) Fail("the stalling probe's window did not appear");
    const Arrivals& seen = probe.arrivals();
    auto kb = freshKeyboard(seen, "the stalling client");
    // Taken once the keyboard is ready, so presses the probe has already seen are not counted as
    // part of the burst.
    const std::size_t base = seen.count();
    const std::string text = Text(burst, 31);
    probe.stallUntil(Clock::now() + 1s);
    const Clock::time_point t0 = Clock::now();
    bool stuck = false;
    try {
        for (const char c : text) TypeChar(*kb, static_cast<unsigned char>(c));
        EndNotification(*kb);
        kb.reset();
    } catch (const std::exception& e) {
        stuck = true;
        Note("  the backend gave up: %s", e.what());
    }
    const double typed = Ms(Clock::now() - t0);
    seen.settle(base + burst, 2s, 30s);
    const Tally t = Compare(seen, base, text);
    const bool survived = !probe.broken() && t.arrived == burst && t.prefix == burst;
    Note("stalled for 1 s: a burst of %zu chars, typed in %.0f ms%s: %s (%zu arrived)", burst, typed,
         stuck ? " (backend error)" : "", survived ? "survived" : (probe.broken() ? "DROPPED" : "incomplete"),
         t.arrived);
    return survived;
}

} // namespace bench::wayland
