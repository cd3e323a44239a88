// SPDX-License-Identifier: MIT
// The floors of the X server the program types into: a bare round trip, and
// the same key events as the text the program is given, into our counting
// client, one flush per character and nothing awaited.
#include "XFloors.h"
#include "x11/Harness.h"
#include "x11/Processes.h"

namespace bench::x11 {

using namespace std::chrono_literals;

void Harness::floors() {
    xcb_connection_t* c = xcb_connect(xvfb_.display().c_str(), nullptr);
    if (xcb_connection_has_error(c)) Fail("cannot connect to " + xvfb_.display());
    roundTrips_ = RoundTripRate(c, o_.quick ? 300ms : 1s);
    const std::size_t n = o_.quick ? 5'000 : 50'000;
    const std::string text = bench::SampleText(n, 11);
    const std::vector<BareKey> keys = BareKeys(counter_->keymap(), text);
    std::vector<double> rates;
    for (int i = 0; i < 3; ++i) {
        counter_->expect(text);
        const Clock::time_point start = Clock::now();
        SendBare(c, keys, [&] { counter_->drain(); });
        if (!pump([&] { return counter_->received() >= n; }, 60s) || counter_->mismatches() != 0)
            Fail("the bare key events did not all arrive");
        rates.push_back(static_cast<double>(n) / Seconds(counter_->time(n - 1) - start));
    }
    xcb_disconnect(c);
    bareRate_ = Quantile(rates, 0.5);
    Note("floor: %.0f round trips/s; the text's key events sent bare: %.0f chars/s (median of 3)", roundTrips_,
         bareRate_);
    row("bare round trips to the same X server", Fmt("%.0f /s", roundTrips_), "(floor)", "info");
    row("the same text's key events sent bare through XTest, one flush per character, into the same client (median of "
        "3)",
        Fmt("%.0f chars/s", bareRate_), "(floor)", "info");
}

} // namespace bench::x11
