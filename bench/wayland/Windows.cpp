// SPDX-License-Identifier: MIT
// Windows of characters in flight compared unpaced, into our own client (reads
// at once) and into wev (reads slowly), beside the floor on the same
// compositor: bare round trips, and bare key pairs with the same window.
#include <linux/input-event-codes.h>

#include <thread>

#include "wayland/Bare.h"
#include "wayland/Harness.h"

namespace bench::wayland {

double Harness::bareRoundTrips(std::size_t n) {
    BareKeyboard bare(sway_.socketPath());
    const Clock::time_point t0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i) bare.roundTrip();
    const double rate = static_cast<double>(n) / bench::Seconds(Clock::now() - t0);
    Note("bare round trips: %zu at %.0f per second", n, rate);
    return rate;
}

Unpaced Harness::barePairs(std::uint32_t window) {
    focusProbe();
    const Arrivals& seen = probe_->arrivals();
    BareKeyboard bare(sway_.socketPath());
    // Clients take the new keyboard's keymap a moment after it is made.
    std::this_thread::sleep_for(100ms);
    const std::size_t before = seen.count();
    bare.pair(KEY_A, 1);
    bare.drain();
    if (!seen.waitFor(before + 1, Clock::now() + 5s)) Fail("the bare keyboard's first key did not arrive");
    seen.settle(before + 2, 200ms, 1s);
    const std::size_t base = seen.count();
    const Clock::time_point t0 = Clock::now();
    for (std::size_t i = 0; i < n_; ++i) bare.pair(KEY_A, window);
    bare.drain();
    const Clock::time_point taken = Clock::now();
    seen.settle(base + n_, 3s, 60s);
    Unpaced u;
    u.tally.arrived = seen.count() - base;
    u.complete = u.tally.arrived == n_;
    for (std::size_t i = base; i < seen.count() && u.complete; ++i) u.complete = seen.at(i) == 'a';
    u.sendRate = static_cast<double>(n_) / bench::Seconds(taken - t0);
    u.toLast = u.tally.arrived > 0
                   ? static_cast<double>(u.tally.arrived) / bench::Seconds(seen.time(base + u.tally.arrived - 1) - t0)
                   : 0;
    Note("bare key pairs, %s: taken by the compositor at %.0f pairs/s; our own client got %zu of %zu, the last at "
         "%.0f pairs/s",
         WindowName(window).c_str(), u.sendRate, u.tally.arrived, n_, u.toLast);
    return u;
}

void Harness::windows() {
    const double roundTrips = bareRoundTrips(n_);
    row(Fmt("Wayland floor: bare round trips (wl_display_sync awaited, nothing else; %zu)", n_),
        Fmt("%.0f per second", roundTrips), "(information)", "info");
    for (const std::uint32_t window : o_.windows) {
        const Unpaced client = unpaced(false, window);
        const Unpaced wev = unpaced(true, window);
        const Unpaced bare = barePairs(window);
        const bool clientAll = client.complete && client.tally.inOrder == n_;
        row(Fmt("Wayland: unpaced, %s (%zu chars): into our own client (first key -> its last), into wev (-> the "
                "compositor has taken all), bare key pairs into our own client",
                WindowName(window).c_str(), n_),
            Fmt("client %.0f chars/s%s; wev %.0f chars/s, got %zu%s; bare %.0f pairs/s%s; ours %.0f %% of bare "
                "pairs, %.0f %% of bare round trips",
                client.toLast,
                clientAll ? ", all in order" : Fmt(", %zu of %zu in order", client.tally.inOrder, n_).c_str(),
                wev.sendRate, wev.tally.arrived, wev.complete ? ", all in order" : " (LOST some)", bare.toLast,
                bare.complete ? "" : " (LOST some)", 100 * client.toLast / bare.toLast,
                100 * client.toLast / roundTrips),
            "(information)", "info");
        if (window != o_.window) continue;
        row(Fmt("Wayland: our backend unpaced into our own client (reads at once), %s, first key -> its last (%zu "
                "chars)",
                WindowName(window).c_str(), n_),
            Fmt("%.0f chars/s, %zu of %zu arrived in order (the compositor took all at %.0f chars/s)", client.toLast,
                client.tally.inOrder, n_, client.sendRate),
            ">= 11,520 chars/s, all in order", bench::Verdict(client.toLast >= kLineRate && clientAll));
        row(Fmt("Wayland: ours unpaced into our own client / bare key press-release pairs, %s",
                WindowName(window).c_str()),
            Fmt("%.0f / %.0f = %.2f", client.toLast, bare.toLast, client.toLast / bare.toLast),
            "within a factor of 2 of the bare key-event rate", bench::Verdict(client.toLast * 2 >= bare.toLast));
        row("Wayland: ours unpaced into our own client / bare round trips",
            Fmt("%.0f / %.0f = %.2f", client.toLast, roundTrips, client.toLast / roundTrips), "(information)", "info");
    }
}

} // namespace bench::wayland
