// SPDX-License-Identifier: MIT
// wtype, the reference: into the same wev with the same text, and into xev
// under XWayland.
#include <thread>

#include "wayland/Harness.h"

namespace bench::wayland {

// wtype types the same text into the same wev. Its first key would come as a
// key held at an enter: as the fixture does, a Shift down and up first makes
// its keyboard current, then it waits 300 ms, which is not counted.
void Harness::wtype() {
    ensureWev();
    if (!sway_.Focus(wev_->criteria())) Fail("cannot focus wev");
    const Arrivals& seen = tail_->arrivals();
    const std::size_t base = seen.count();
    const std::size_t offset = tail_->offset();
    constexpr auto kPause = 300ms;
    const Clock::time_point start = Clock::now();
    const testsupport::RunResult r =
        sway_.Run({"wtype", "-M", "shift", "-m", "shift", "-s", std::to_string(kPause.count()), text_},
                  testsupport::As::Self, std::chrono::seconds(60 + n_ / 50));
    const Clock::time_point ended = Clock::now();
    seen.settle(base + n_, 3s, 30s);
    const Tally t = Compare(seen, base, text_);
    const std::string parsed = wevTextSince(offset);
    Note("wtype: exit %d after %.1f s; wev got %zu of %zu (%zu intact from the start); the fixture's parser: %s%s",
         r.exitCode, bench::Seconds(ended - start), t.arrived, n_, t.prefix,
         parsed == text_ ? "equal to the text" : "NOT equal to the text",
         r.output.empty() ? "" : ("; " + r.output).c_str());
    if (r.exitCode != 0 || t.arrived == 0) {
        row(Fmt("wtype into wev, same text (%zu chars)", n_), "did not finish", "(reference)", "MISSED");
        return;
    }
    const Clock::time_point t0 = start + kPause;
    wtypeRate_ = static_cast<double>(t.arrived) / bench::Seconds(seen.time(base + t.arrived - 1) - t0);
    row(Fmt("wtype into wev, same text, same wev, process start -> wev's last key (%zu chars)", n_),
        Fmt("%.0f chars/s (%zu of %zu arrived in order)", wtypeRate_, t.inOrder, n_), "(reference)", "info");
}

// wtype into xev under XWayland, in a sway of its own so that XWayland stays
// away from every other figure; the text has space and signs as well.
void Harness::wtypeUnderXWayland() {
    const std::string figure = "wtype into xev under XWayland, process start -> xev's last key (1000 chars)";
    if (const std::string missing = testsupport::MissingTool({"Xwayland", "xev"}); !missing.empty()) {
        row(figure, "not measured: " + missing + " is not installed", "(reference)", "info");
        return;
    }
    testsupport::Sway sway = StartSway(true);
    std::string why;
    const Clock::time_point started = Clock::now();
    const std::optional<testsupport::Xev> xev = testsupport::Xev::Start(sway, why);
    if (!xev) Fail("xev: " + why);
    Note("XWayland and xev ready in %.0f ms", Ms(Clock::now() - started));
    const std::string text = SampleText(1000, 7, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,");
    constexpr auto kPause = 300ms; // XWayland's time to take the new keymap
    const Clock::time_point start = Clock::now();
    const testsupport::RunResult r =
        sway.Run({"wtype", "-M", "shift", "-m", "shift", "-s", std::to_string(kPause.count()), text},
                 testsupport::As::Self, 120s);
    const bool arrived = r.exitCode == 0 && xev->waitKeys(2 * text.size(), 60s);
    const double seconds = Seconds(Clock::now() - start - kPause);
    const bool same = xev->text() == text;
    Note("wtype into xev: exit %d, %zu key events in %.2f s, %s%s", r.exitCode, xev->keys().size(), seconds,
         same ? "the text sent" : "NOT the text sent", r.output.empty() ? "" : ("; " + r.output).c_str());
    if (!arrived) {
        row(figure, "did not finish", "(reference)", "MISSED");
        return;
    }
    row(figure,
        Fmt("%.0f chars/s%s", static_cast<double>(text.size()) / seconds, same ? ", all in order" : ", not the text"),
        "(reference)", "info");
}

} // namespace bench::wayland
