// SPDX-License-Identifier: MIT
// bench_wayland's harness: our backend typing as the typing routine does
// (per character a lookup, its key events and one flush, a Shift release at
// the end of each notification) into wev and into our own client, and what
// arrived compared with what was sent. The measurements are in the files by
// theme beside it.
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Sway.h"
#include "keys/KeyEvents.h"
#include "platform/keyboard/wayland/WaylandKeyboard.h"
#include "wayland/Arrivals.h"
#include "wayland/Compositor.h"
#include "wayland/Probe.h"
#include "wayland/WevTail.h"

namespace bench::wayland {

// 115200 baud, 8N1.
inline constexpr double kLineRate = 11'520;

// What a scanner sends, typed alike by our backend and by wtype on a US
// layout: digits and letters of both cases.
inline std::string Text(std::size_t n, unsigned seed) {
    return SampleText(n, seed, kAlphanumeric);
}

// How many characters the backend may have in flight, in words.
inline std::string WindowName(std::uint32_t window) {
    return window == UINT32_MAX ? std::string("no window (waits only when the socket is full)")
                                : Fmt("%u in flight", window);
}

void TypeChar(keys::Keyboard& kb, unsigned char ch);
void EndNotification(keys::Keyboard& kb);

// How the received characters compare with the text sent: how many arrived,
// how many of them are the text's characters in order (the longest common
// prefix, then matched greedily as a subsequence), how many are out of place.
struct Tally {
    std::size_t arrived = 0;
    std::size_t prefix = 0;  // arrived intact before the first difference
    std::size_t inOrder = 0; // a subsequence of the text
    std::size_t firstMissing = SIZE_MAX;
};

Tally Compare(const Arrivals& a, std::size_t base, const std::string& text);

struct Options {
    bool quick = false;
    // Our keyboard's window (characters in flight) in every measurement but
    // the sweep of windows.
    std::uint32_t window = keyboard::WaylandKeyboard::kKeysInFlight;
    // The windows compared unpaced; UINT32_MAX: waits only when the socket is full.
    std::vector<std::uint32_t> windows{1, 2, 4, 8, 16, UINT32_MAX};
    // Only the sweep of windows and the floor under it.
    bool windowsOnly = false;
    // Runs of each window in that sweep.
    int repeat = 1;
};

// One unpaced run: the rate up to the compositor having taken all (a round
// trip at the end), the rate to the observer's last key, what arrived.
struct Unpaced {
    double sendRate = 0;
    double toLast = 0;
    Tally tally;
    bool complete = false; // all arrived, in order
};

class Harness {
public:
    Harness(const Options& o, testsupport::Sway& sway) : o_(o), sway_(sway) {}
    int run();

private:
    void startWev();
    // Starts wev again when it is gone (a compositor may disconnect a client
    // whose buffer overflowed).
    void ensureWev();
    // Starts our own client again when the compositor has dropped it, and
    // focuses it.
    void focusProbe();
    // A fresh keyboard of ours, ready, and made current at `observer` with a
    // warm-up character that the observer must get; its window is the
    // options' unless given.
    std::unique_ptr<keys::Keyboard> freshKeyboard(const Arrivals& observer, const char* name,
                                                  std::uint32_t keysInFlight = 0);

    // One run at the line's pace; true when everything arrived in order and in time.
    bool paced(bool intoWev, int run);
    void wtype();
    void latency(bool intoWev);
    // The whole text as one notification with the given window.
    Unpaced unpaced(bool intoWev, std::uint32_t window);
    // The options' window, unpaced into wev, and what wev got.
    void unpacedIntoWev();
    // Each window of the options unpaced into our own client and into wev,
    // beside the floor: bare round trips and bare key pairs.
    void windows();
    // Bare round trips per second on a connection of their own.
    double bareRoundTrips(std::size_t n);
    // Bare key press/release pairs into our own client with `window` in
    // flight: pairs per second, first sent -> the client's last.
    Unpaced barePairs(std::uint32_t window);
    // A client that reads nothing for a second: true when it survives `burst`.
    bool stalled(std::size_t burst);
    // wtype into xev under XWayland, in a sway of its own.
    void wtypeUnderXWayland();

    // wev's key presses since `offset`, by the fixture's parser.
    std::string wevTextSince(std::size_t offset) const;
    void row(const std::string& figure, const std::string& measured, const std::string& target, const char* verdict) {
        bench::Row(figure, measured, target, verdict);
        if (std::strcmp(verdict, "MISSED") == 0) ++missed_;
    }

    const Options& o_;
    testsupport::Sway& sway_;
    std::optional<testsupport::Wev> wev_;
    std::unique_ptr<WevTail> tail_;
    std::unique_ptr<Probe> probe_;
    std::size_t n_ = 0;
    std::string text_;
    double pacedRate_ = 0; // the slowest lossless run into wev
    std::vector<std::string> pacedRuns_;
    double unpacedRate_ = 0;
    double wtypeRate_ = 0;
    int missed_ = 0;
    int probes_ = 0; // our own clients started again
};

} // namespace bench::wayland
