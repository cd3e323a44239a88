// SPDX-License-Identifier: MIT
// Our Wayland backend (the compositor's virtual keyboard) in a headless sway,
// the test fixture's (tests/support/Sway.h), typing as the typing routine
// does: per character a lookup, its key events and one flush, and a Shift
// release at the end of each notification. Observed by wev, whose log is read
// as it grows, and by a small client of our own that stamps every key press
// on arrival (CLOCK_MONOTONIC, microseconds; wev's stamps are the compositor's
// milliseconds). wtype types the same text into the same wev in the same run.
//
// A client that does not read fast enough loses key events in the
// compositor: libwayland-server drops what no longer fits in the client's
// buffer. wev writes a line per event, so it is slow; its rate without loss is
// measured at the pace of a 115200-baud line, and the unpaced rate of the
// backend up to the compositor (a round trip at the end) apart from what wev
// got of it.
//
// Everything started here (sway, wev, wtype, xev) dies with the harness and
// is ended by its pid; scripts/bench bounds the harness with `timeout`.
//
// Its parts are in wayland/: the compositor and processes, the observers
// (wev's log, our own client), the harness, and the measurements by theme.
#include <sys/prctl.h>

#include <cstdio>
#include <string_view>

#include "wayland/Harness.h"

using namespace bench::wayland;

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--quick")
            o.quick = true;
        else {
            std::fprintf(stderr, "usage: bench_wayland [--quick]\n");
            return 2;
        }
    }
    // Sleeps of the pacing end on time, not up to 50 us late.
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    try {
        testsupport::Sway sway = StartSway(false);
        int rc = 0;
        {
            Harness harness(o, sway);
            rc = harness.run();
        }
        sway.stop();
        return rc;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_wayland: %s\n", e.what());
        return 2;
    }
}
