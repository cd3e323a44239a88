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
// The backend waits for the compositor to have taken the character a few
// places back (a window of characters in flight, one sync each). The windows
// are compared unpaced, into our own client and into wev, beside the floor on
// the same compositor: bare round trips, and bare virtual-keyboard key pairs
// with the same window.
//
// Options: --quick (smaller samples); --window K (our window in every
// measurement, default the backend's); --windows K,K,... (the windows
// compared; 0: waits only when the socket is full); --windows-only (only that
// comparison and the floor); --repeat N (runs of each window there).
//
// Everything started here (sway, wev, wtype, xev) dies with the harness and
// is ended by its pid; scripts/bench bounds the harness with `timeout`.
//
// Its parts are in wayland/: the compositor and processes, the observers
// (wev's log, our own client), the harness, and the measurements by theme.
#include <sys/prctl.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wayland/Harness.h"

using namespace bench::wayland;

int main(int argc, char** argv) {
    Options o;
    // A window of 0 waits only when the socket is full.
    const auto window = [](const char* text, std::uint32_t& out) {
        char* end = nullptr;
        const unsigned long k = std::strtoul(text, &end, 10);
        if (end == text || k > UINT32_MAX - 1) return false;
        out = k == 0 ? UINT32_MAX : static_cast<std::uint32_t>(k);
        return true;
    };
    bool ok = true;
    for (int i = 1; i < argc && ok; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--quick") {
            o.quick = true;
        } else if (arg == "--windows-only") {
            o.windowsOnly = true;
        } else if (arg == "--repeat" && i + 1 < argc) {
            o.repeat = std::atoi(argv[++i]);
            ok = o.repeat >= 1;
        } else if (arg == "--window" && i + 1 < argc) {
            ok = window(argv[++i], o.window);
        } else if (arg == "--windows" && i + 1 < argc) {
            o.windows.clear();
            std::string list = argv[++i];
            for (std::size_t from = 0; ok && from <= list.size();) {
                const std::size_t comma = std::min(list.find(',', from), list.size());
                std::uint32_t k = 0;
                ok = window(list.substr(from, comma - from).c_str(), k);
                o.windows.push_back(k);
                from = comma + 1;
            }
        } else {
            ok = false;
        }
    }
    if (!ok) {
        std::fprintf(stderr,
                     "usage: bench_wayland [--quick] [--window K] [--windows K,K,...] [--windows-only] [--repeat N]\n");
        return 2;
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
