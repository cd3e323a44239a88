// SPDX-License-Identifier: MIT
// Windows of characters in flight compared unpaced, into our own client (reads
// at once) and into wev (reads slowly), beside the floor on the same
// compositor: bare round trips, and bare key pairs with the same window.
#include <linux/input-event-codes.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "wayland/Bare.h"
#include "wayland/Harness.h"

namespace bench::wayland {

// Measures what the compositor can do with bare requests and sets our keyboard backend beside that
// floor. Round trips are timed first; then, for each window to compare, every repeat runs the
// backend into our own client, into wev, and bare key pairs into our own client. Medians and
// ranges of the rates go into information rows. Where the compared window is also the harness's
// own, two further rows carry a verdict.
double Harness::bareRoundTrips(std::size_t n) {
    BareKeyboard bare(sway_.socketPath());
    const Clock::time_point t0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i) bare.roundTrip();
    const double rate = static_cast<double>(n) / bench::Seconds(Clock::now() - t0);
    Note("bare round trips: %zu at %.0f per second", n, rate);
    return rate;
}

// Sends n_ identical key pairs and derives two rates from one start time: sendRate ends when the
// drain after the last pair returns, toLast at the stamp of the last press the client got. Of the
// tally just the arrived count is filled in, since identical keys cannot show a wrong order.
Unpaced Harness::barePairs(std::uint32_t window) {
    focusProbe();
    const Arrivals& seen = probe_->arrivals();
    BareKeyboard bare(sway_.socketPath());
    // Clients take the new keyboard's keymap a moment after it is made.
    std::this_thread::sleep_for(100ms);
    const std::size_t before = seen.count();
    // Up to three tries of 2 s each, so that the timed run starts with a keyboard known to reach
    // the client. The check for giving up comes at the start of the fourth pass.
    for (int tries = 0; seen.count() == before; ++tries) {
        if (tries == 3) Fail("the bare keyboard's first keys did not arrive");
        bare.pair(KEY_A, 1);
        bare.drain();
        seen.waitFor(before + 1, Clock::now() + 2s);
    }
    // A key from an earlier try may still be on its way. Waiting before base is taken keeps such a
    // latecomer out of the n_ that are counted.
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
    // Skipped when the count is already wrong, and ends at the first character that is not the
    // expected one.
    for (std::size_t i = base; i < seen.count() && u.complete; ++i) u.complete = seen.at(i) == 'a';
    u.sendRate = static_cast<double>(n_) / bench::Seconds(taken - t0);
    // With no arrivals there is no last stamp to read, and the index would point before base.
    // Otherwise 3,000 arrivals, the last 0.2 s after t0, give 15,000 pairs/s.
    u.toLast = u.tally.arrived > 0
                   ? static_cast<double>(u.tally.arrived) / bench::Seconds(seen.time(base + u.tally.arrived - 1) - t0)
                   : 0;
    Note("bare key pairs, %s: taken by the compositor at %.0f pairs/s; our own client got %zu of %zu, the last at "
         "%.0f pairs/s",
         WindowName(window).c_str(), u.sendRate, u.tally.arrived, n_, u.toLast);
    return u;
}

void Harness::windows() {
    // At least one run, so the vectors are not empty when their median, minimum and maximum are
    // taken.
    const int repeats = std::max(1, o_.repeat);
    std::vector<double> roundTrips;
    for (int r = 0; r < repeats; ++r) roundTrips.push_back(bareRoundTrips(n_));
    const double roundTrip = bench::Quantile(roundTrips, 0.5);
    row(Fmt("Wayland floor: bare round trips (wl_display_sync awaited, nothing else; %zu, median of %d)", n_, repeats),
        Fmt("%.0f per second (%.0f-%.0f)", roundTrip, bench::Min(roundTrips), bench::Max(roundTrips)), "(information)",
        "info");
    for (const std::uint32_t window : o_.windows) {
        // Each repeat the three in turn, so that load that comes and goes
        // falls on all of them.
        std::vector<double> client;
        std::vector<double> bare;
        std::string wevGot;
        int clientAll = 0;
        int wevAll = 0;
        int bareAll = 0;
        for (int r = 0; r < repeats; ++r) {
            const Unpaced c = unpaced(false, window);
            const Unpaced w = unpaced(true, window);
            const Unpaced b = barePairs(window);
            client.push_back(c.toLast);
            bare.push_back(b.toLast);
            // A run into our own client counts only if nothing is missing and all n_ are in order;
            // for wev and the bare pairs completeness alone is asked.
            clientAll += c.complete && c.tally.inOrder == n_ ? 1 : 0;
            wevAll += w.complete ? 1 : 0;
            bareAll += b.complete ? 1 : 0;
            wevGot += Fmt("%s%zu", r ? ", " : "", w.tally.arrived);
        }
        const double ours = bench::Quantile(client, 0.5);
        const double floor = bench::Quantile(bare, 0.5);
        row(Fmt("Wayland: unpaced, %s (%zu chars, %d runs): into our own client (first key -> its last), into wev, "
                "bare key pairs into our own client",
                WindowName(window).c_str(), n_, repeats),
            Fmt("client %.0f chars/s (%.0f-%.0f), all in order in %d of %d; ", ours, bench::Min(client),
                bench::Max(client), clientAll, repeats) +
                Fmt("wev got all in %d of %d (", wevAll, repeats) + wevGot +
                Fmt("); bare %.0f pairs/s (%.0f-%.0f), all in %d of %d; ", floor, bench::Min(bare), bench::Max(bare),
                    bareAll, repeats) +
                Fmt("ours %.0f %% of bare pairs, %.0f %% of bare round trips", 100 * ours / floor,
                    100 * ours / roundTrip),
            "(information)", "info");
        // Windows other than the harness's own end here, with their information row and no
        // verdict.
        if (window != o_.window) continue;
        // Judged by the slowest run, not the median: one slow run, or one with a lost or misplaced
        // character, is enough to miss.
        row(Fmt("Wayland: our backend unpaced into our own client (reads at once), %s, first key -> its last (%zu "
                "chars, %d runs)",
                WindowName(window).c_str(), n_, repeats),
            Fmt("slowest %.0f chars/s, median %.0f; all in order in %d of %d runs", bench::Min(client), ours, clientAll,
                repeats),
            ">= 11,520 chars/s, all in order", bench::Verdict(bench::Min(client) >= kLineRate && clientAll == repeats));
        // Medians are compared here: 6,000 chars/s against 11,000 bare pairs/s passes, because
        // 12,000 >= 11,000, and is shown as 0.55.
        row(Fmt("Wayland: ours unpaced into our own client / bare key press-release pairs, %s (medians)",
                WindowName(window).c_str()),
            Fmt("%.0f / %.0f = %.2f", ours, floor, ours / floor), "within a factor of 2 of the bare key-event rate",
            bench::Verdict(ours * 2 >= floor));
        row("Wayland: ours unpaced into our own client / bare round trips (medians)",
            Fmt("%.0f / %.0f = %.2f", ours, roundTrip, ours / roundTrip), "(information)", "info");
    }
}

} // namespace bench::wayland
