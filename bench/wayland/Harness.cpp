// SPDX-License-Identifier: MIT
#include "wayland/Harness.h"

#include <span>
#include <thread>

namespace bench::wayland {

// Runs the benchmark in a fixed order and supplies what its measurements share: typing a
// character, comparing arrivals with the text, and bringing an observer back when it is gone.
// run() makes the text and starts both observers before it measures. Rates are left in members,
// and the ratio rows further down divide them, so a measurement has to run before the row that
// uses its rate. A row with the verdict MISSED raises a counter, and that counter alone chooses
// between the exit codes 0 and 1.
void TypeChar(keys::Keyboard& kb, unsigned char ch) {
    const keys::CharEvents events = keys::charEvents(ch, kb.keyScan(ch));
    kb.send(std::span<const keys::KeyEvent>(events.begin(), events.size()));
}

void EndNotification(keys::Keyboard& kb) {
    kb.send(std::span<const keys::KeyEvent>(&keys::kShiftRelease, 1));
}

Tally Compare(const Arrivals& a, std::size_t base, const std::string& text) {
    Tally t;
    t.arrived = a.count() - base;
    while (t.prefix < std::min(t.arrived, text.size()) && a.at(base + t.prefix) == text[t.prefix]) ++t.prefix;
    // Greedy, without going back: for the text "abcd" and the arrivals "acd", 'a' takes index 0,
    // 'c' skips to 2 and marks 1 as first missing, 'd' takes 3, so inOrder is 3. A stray character
    // that occurs later in the text also moves j forward, so inOrder can fall below the best
    // possible match.
    std::size_t j = 0;
    for (std::size_t i = 0; i < t.arrived && j < text.size(); ++i) {
        const char c = a.at(base + i);
        std::size_t k = j;
        while (k < text.size() && text[k] != c) ++k;
        if (k == text.size()) continue;
        if (k != j && t.firstMissing == SIZE_MAX) t.firstMissing = j;
        j = k + 1;
        ++t.inOrder;
    }
    // No gap was met, yet the text is not used up, so the loss is at its end: "abc" of "abcd"
    // gives 3.
    if (t.firstMissing == SIZE_MAX && t.inOrder < text.size()) t.firstMissing = t.inOrder;
    return t;
}

void Harness::startWev() {
    // The tail follows wev's pid, so it goes before the process does and is rebuilt for the new
    // one. Arrivals have to be fetched from tail_ again after this call.
    tail_.reset();
    wev_.reset();
    std::string why;
    wev_ = testsupport::Wev::Start(sway_, why);
    if (!wev_) Fail("wev: " + why);
    tail_ = std::make_unique<WevTail>(wev_->pid());
}

void Harness::ensureWev() {
    // A live process is not enough, since a disconnected wev may still run without a window; being
    // able to focus it settles that. After a restart the new window is not focused here, so
    // callers focus it themselves.
    if (wev_ && Alive(wev_->pid()) && sway_.Focus(wev_->criteria(), 2s)) return;
    if (wev_) {
        const std::string log = wev_->log();
        const std::string swayLog = sway_.log();
        Note("wev is gone (process %s, window gone); the end of its log:\n%s\n  the end of sway's log:\n%s",
             Alive(wev_->pid()) ? "still there" : "ended",
             log.substr(log.size() - std::min<std::size_t>(log.size(), 400)).c_str(),
             swayLog.substr(swayLog.size() - std::min<std::size_t>(swayLog.size(), 600)).c_str());
    }
    startWev();
}

void Harness::focusProbe() {
    if (!probe_->broken() && sway_.Focus(probe_->criteria(), 2s)) return;
    Note("our own client is gone (%s); starting another",
         probe_->broken() ? "the compositor dropped it" : "its window cannot be focused");
    probe_.reset();
    // The counter gives each restart an app_id of its own. The criteria are anchored at both ends,
    // so a first probe named with pid 7 does not match a later one named "7-1".
    probe_ = std::make_unique<Probe>(sway_.socketPath(),
                                     Fmt("quilbe-bench-probe-%d-%d", static_cast<int>(::getpid()), ++probes_));
    if (!sway_.Focus(probe_->criteria(), 15s)) Fail("our own client's window did not appear");
}

std::string Harness::wevTextSince(std::size_t offset) const {
    const std::string log = wev_->log();
    // substr would throw for an offset past the end; a log shorter than that holds nothing new.
    if (offset > log.size()) return {};
    std::string text;
    for (const testsupport::WevEvent& e : testsupport::ParseWev(std::string_view(log).substr(offset))) {
        if (e.kind == testsupport::WevEvent::Kind::Key && e.key.pressed) text += e.key.utf8;
        // Keys already held on entering the window are written into the text in brackets, so they
        // make it differ from what was sent.
        if (e.kind == testsupport::WevEvent::Kind::Enter)
            for (const testsupport::WevKey& k : e.held) text += "[held " + k.utf8 + "]";
    }
    return text;
}

std::unique_ptr<keys::Keyboard> Harness::freshKeyboard(const Arrivals& observer, const char* name,
                                                       std::uint32_t keysInFlight) {
    std::unique_ptr<keys::Keyboard> kb =
        std::make_unique<keyboard::WaylandKeyboard>(sway_.socketPath(), keysInFlight ? keysInFlight : o_.window);
    std::this_thread::sleep_for(std::chrono::milliseconds(kb->msUntilReady()));
    // Counted before typing, so only a new arrival can end the wait. Callers take their own base
    // after this function returns, which keeps the 'x' out of their results.
    const std::size_t before = observer.count();
    TypeChar(*kb, 'x');
    EndNotification(*kb);
    if (!observer.waitFor(before + 1, Clock::now() + 5s))
        Fail(std::string("the first character of a fresh keyboard did not reach ") + name);
    if (observer.at(before) != 'x') Fail(std::string(name) + " got '" + observer.at(before) + "' for 'x'");
    return kb;
}

int Harness::run() {
    n_ = o_.quick ? 2'000 : 20'000;
    text_ = Text(n_, 11);
    startWev();
    probe_ = std::make_unique<Probe>(sway_.socketPath(), "quilbe-bench-probe-" + std::to_string(::getpid()));
    // The probe's window must map before wev is focused again.
    if (!sway_.Focus(probe_->criteria(), 15s)) Fail("the probe's window did not appear");

    if (o_.windowsOnly) {
        windows();
        return missed_ == 0 ? 0 : 1;
    }
    Note("at 115200 baud");
    // The result is not needed here: a run into our own client writes its own row, whereas runs
    // into wev are gathered and reported as one row below.
    paced(false, 1);
    const int runs = o_.quick ? 1 : 3;
    int lossless = 0;
    for (int run = 1; run <= runs; ++run) lossless += paced(true, run) ? 1 : 0;
    std::string all;
    for (std::size_t i = 0; i < pacedRuns_.size(); ++i) all += Fmt("%srun %zu: ", i ? "; " : "", i + 1) + pacedRuns_[i];
    row(Fmt("Wayland: our backend into wev at 115200 baud (%zu chars, one every 86.8 us), first key sent -> wev's "
            "last; %d runs",
            n_, runs),
        all, "all, in order, in every run; keeps pace (last key <= 50 ms after it was sent)",
        bench::Verdict(lossless == runs));
    Note("wtype into wev");
    wtype();
    // pacedRate_ stays 0 when no run into wev was both lossless and in time, and then there is no
    // ratio to report.
    if (wtypeRate_ > 0 && pacedRate_ > 0) {
        const double ratio = pacedRate_ / wtypeRate_;
        row("Wayland: ours at 115200 baud into wev (slowest run without loss) / wtype into wev", Fmt("%.1f x", ratio),
            ">= 20 x", bench::Verdict(ratio >= 20));
    }
    Note("latency");
    latency(false);
    latency(true);
    Note("unpaced into wev");
    unpacedIntoWev();
    Note("windows of keys in flight, unpaced, and the floor");
    windows();
    Note("a client that reads nothing for one second");
    std::size_t survived = 0;
    std::size_t dropped = 0;
    // Doubles from 250 up to 4,000 (quick) or 32,000 and ends at the first burst that gets the
    // client dropped, so the true limit lies between survived and dropped.
    for (std::size_t burst = 250; burst <= (o_.quick ? 4'000u : 32'000u) && dropped == 0; burst *= 2) {
        if (stalled(burst))
            survived = burst;
        else
            dropped = burst;
    }
    row("Wayland: the largest burst at delay 0 that a client reading nothing for 1 s survives (sway 1.7)",
        dropped != 0 ? Fmt("%zu chars (dropped at %zu)", survived, dropped) : Fmt("at least %zu chars", survived),
        "(information)", "info");
    if (wtypeRate_ > 0 && unpacedRate_ > 0)
        row("Wayland: ours unpaced (compositor has taken all) / wtype into wev",
            Fmt("%.1f x", unpacedRate_ / wtypeRate_), ">= 20 x", bench::Verdict(unpacedRate_ / wtypeRate_ >= 20));
    Note("wtype into xev under XWayland");
    wtypeUnderXWayland();
    return missed_ == 0 ? 0 : 1;
}

} // namespace bench::wayland
