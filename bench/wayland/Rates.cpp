// SPDX-License-Identifier: MIT
// Rates at the line's pace, unpaced, and with coarser pacing by round trips.
#include <climits>
#include <cstdint>
#include <thread>

#include "wayland/Harness.h"

namespace bench::wayland {

// At the pace of the line: character i is due at i / 11,520 s; each wake-up
// types what is due as one notification, as the serial component hands over
// what the line has delivered.
bool Harness::paced(bool intoWev, int run) {
    const char* name = intoWev ? "wev" : "our own client";
    if (intoWev) {
        ensureWev();
        if (!sway_.Focus(wev_->criteria())) Fail("cannot focus wev");
    } else {
        focusProbe();
    }
    // Taken only now, because the calls above may have replaced the tail or the probe.
    const Arrivals& seen = intoWev ? tail_->arrivals() : probe_->arrivals();
    auto kb = freshKeyboard(seen, name);
    // Counted after the warm-up character, so index base + i belongs to text_[i] as long as
    // nothing is lost.
    const std::size_t base = seen.count();
    const std::size_t offset = intoWev ? tail_->offset() : 0;
    // Read for both observers, so wev must have been started even when our own client is measured.
    const pid_t wevPid = wev_->pid();
    std::vector<Clock::time_point> sent(n_);
    const double swayCpu0 = CpuMs(sway_.pid());
    const double wevCpu0 = CpuMs(wevPid);
    const Clock::time_point t0 = Clock::now();
    std::size_t notifications = 0;
    for (std::size_t i = 0; i < n_;) {
        const Clock::time_point now = Clock::now();
        // The added one makes character 0 due at once. After 1 ms, 11.52 is cut to 11 and becomes
        // 12, so indices 0 to 11 are due; the last of them was due at 0.95 ms.
        const auto due = std::min(n_, static_cast<std::size_t>(bench::Seconds(now - t0) * kLineRate) + 1);
        if (i < due) {
            for (; i < due; ++i) {
                // Stamped before the lookup and the flush, so the lag below includes the backend's
                // own work.
                sent[i] = Clock::now();
                TypeChar(*kb, static_cast<unsigned char>(text_[i]));
            }
            EndNotification(*kb);
            ++notifications;
        } else {
            // The target is counted from t0, not from the last wake-up, so late wake-ups do not
            // add up; the characters missed meanwhile go out together in the next notification.
            std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(static_cast<double>(i) / kLineRate)));
        }
    }
    const Clock::time_point sentAll = Clock::now();
    seen.settle(base + n_, 3s, 30s);
    const double swayCpu = CpuMs(sway_.pid()) - swayCpu0;
    const double wevCpu = CpuMs(wevPid) - wevCpu0;
    const Tally t = Compare(seen, base, text_);
    // Both tests are needed: a doubled last character leaves the prefix at n_ but makes arrived n_
    // + 1.
    const bool intact = t.arrived == n_ && t.prefix == n_;
    Note("paced into %s, run %d: %zu chars sent in %.1f ms (%zu notifications), %zu arrived (%zu intact from the "
         "start); busy: sway %.0f %%, wev %.0f %% of one core",
         name, run, n_, Ms(sentAll - t0), notifications, t.arrived, t.prefix, 100 * swayCpu / Ms(sentAll - t0),
         100 * wevCpu / Ms(sentAll - t0));
    // A second reading of the same keys, by another parser and from the log offset taken before
    // the run. It is only noted and does not change the result.
    if (intoWev) {
        const std::string parsed = wevTextSince(offset);
        Note("  the fixture's parser finds %zu characters in wev's log, %s; wev %s", parsed.size(),
             parsed == text_ ? "equal to the text" : "NOT equal to the text",
             Alive(wevPid) ? "still runs" : "has ended");
    }
    // Lags are worked out only past this point, since after a loss the i-th arrival no longer
    // belongs to the i-th character sent. A failed wev run is kept for the joint row in run(); one
    // of our own client gets its row here.
    if (!intact) {
        const std::string what = Fmt("%zu of %zu arrived, %zu in order; first missing at %zu%s", t.arrived, n_,
                                     t.inOrder, t.firstMissing, Alive(wevPid) ? "" : ", wev ended");
        if (intoWev)
            pacedRuns_.push_back(what);
        else
            row(Fmt("Wayland: our backend into our own client at 115200 baud (%zu chars)", n_), what,
                "all, in order; keeps pace", "MISSED");
        return false;
    }
    std::vector<double> lag(n_);
    for (std::size_t i = 0; i < n_; ++i) lag[i] = Ms(seen.time(base + i) - sent[i]);
    const Clock::time_point last = seen.time(base + n_ - 1);
    const double rate = static_cast<double>(n_) / bench::Seconds(last - t0);
    const double endLag = Ms(last - sent[n_ - 1]);
    // A backlog that grows shows as a lag that grows from the first tenth to the last.
    const std::size_t tenth = std::max<std::size_t>(1, n_ / 10);
    // The range is half open: `to` itself is not included.
    const auto mean = [&](std::size_t from, std::size_t to) {
        double sum = 0;
        for (std::size_t i = from; i < to; ++i) sum += lag[i];
        return sum / static_cast<double>(to - from);
    };
    Note("  lag sent -> %s: p50 %.3f, p99 %.3f, max %.3f ms; mean in the first tenth %.3f, in the last %.3f ms; "
         "last key %.3f ms after it was sent; %.0f chars/s",
         name, bench::Quantile(lag, 0.5), bench::Quantile(lag, 0.99), bench::Max(lag), mean(0, tenth),
         mean(n_ - tenth, n_), endLag, rate);
    // Judged by the last key alone: a backlog that had built up would still delay it, while a
    // brief hiccup earlier on does not fail the run.
    const bool kept = endLag <= 50;
    const std::string what = Fmt("%.0f chars/s, all %zu in order; lag p50 %.2f ms, p99 %.2f ms, max %.2f ms", rate, n_,
                                 bench::Quantile(lag, 0.5), bench::Quantile(lag, 0.99), bench::Max(lag));
    if (intoWev) {
        pacedRuns_.push_back(what);
        // 0 stands for no run yet. Runs at 11,500 and then 11,480 chars/s leave 11,480; a run that
        // fell behind is not counted.
        if (kept && (pacedRate_ == 0 || rate < pacedRate_)) pacedRate_ = rate;
    } else {
        row(Fmt("Wayland: our backend into our own client at 115200 baud (%zu chars, one every 86.8 us)", n_), what,
            "all, in order; keeps pace (last key <= 50 ms after it was sent)", bench::Verdict(kept));
    }
    return kept;
}

// The whole text as one notification, as fast as the backend sends it. The
// keyboard's end (a round trip) proves the compositor has read everything.
Unpaced Harness::unpaced(bool intoWev, std::uint32_t window) {
    const char* name = intoWev ? "wev" : "our own client";
    if (intoWev) {
        ensureWev();
        if (!sway_.Focus(wev_->criteria())) Fail("cannot focus wev");
    } else {
        focusProbe();
    }
    // Declared outside the try block because either attempt may fill it, and it has to last until
    // the timed reset below.
    std::unique_ptr<keys::Keyboard> kb;
    try {
        kb = freshKeyboard(intoWev ? tail_->arrivals() : probe_->arrivals(), name, window);
    } catch (const std::exception& e) {
        // Only wev gets a second attempt; a failure of our own client ends the measurement, as
        // does a second failure of wev.
        if (!intoWev) throw;
        // A wev started again just after another was dropped may miss its
        // first key; one more.
        Note("%s; starting wev again", e.what());
        startWev();
        if (!sway_.Focus(wev_->criteria())) Fail("cannot focus wev");
        kb = freshKeyboard(tail_->arrivals(), name, window);
    }
    // Fetched again after the possible restart, which replaces tail_ and with it the arrivals of
    // the first attempt.
    const Arrivals& seen = intoWev ? tail_->arrivals() : probe_->arrivals();
    const std::size_t base = seen.count();
    const double swayCpu0 = CpuMs(sway_.pid());
    const Clock::time_point t0 = Clock::now();
    for (std::size_t i = 0; i < n_; ++i) TypeChar(*kb, static_cast<unsigned char>(text_[i]));
    EndNotification(*kb);
    const Clock::time_point flushed = Clock::now();
    // Destroying the keyboard belongs to the timed part: flushed marks when the last send
    // returned, taken when the compositor had read it all, and sendRate uses the later of the two.
    kb.reset();
    const Clock::time_point taken = Clock::now();
    const double swayCpu = CpuMs(sway_.pid()) - swayCpu0;
    seen.settle(base + n_, 3s, 60s);
    Unpaced u;
    u.tally = Compare(seen, base, text_);
    const Tally& t = u.tally;
    u.complete = t.arrived == n_ && t.prefix == n_;
    u.sendRate = static_cast<double>(n_) / bench::Seconds(taken - t0);
    // Uses what arrived, not n_, so a lossy run is not credited with lost characters. With no
    // arrivals there is no last stamp to read, and the rate stays 0.
    u.toLast =
        t.arrived > 0 ? static_cast<double>(t.arrived) / bench::Seconds(seen.time(base + t.arrived - 1) - t0) : 0;
    Note("unpaced into %s, %s: all flushed after %.1f ms, taken by the compositor (round trip) after %.1f ms: %.0f "
         "chars/s; sway busy %.0f %% meanwhile; %s got %zu of %zu (%zu intact from the start, %zu in order, first "
         "missing at %zu), the last %.1f ms after the start: %.0f chars/s%s",
         name, WindowName(window).c_str(), Ms(flushed - t0), Ms(taken - t0), u.sendRate, 100 * swayCpu / Ms(taken - t0),
         name, t.arrived, n_, t.prefix, t.inOrder, t.firstMissing == SIZE_MAX ? n_ : t.firstMissing,
         t.arrived > 0 ? Ms(seen.time(base + t.arrived - 1) - t0) : 0.0, u.toLast,
         intoWev ? (Alive(wev_->pid()) ? "" : "; wev ended") : (probe_->broken() ? "; the compositor dropped it" : ""));
    return u;
}

void Harness::unpacedIntoWev() {
    const Unpaced u = unpaced(true, o_.window);
    const Tally& t = u.tally;
    // This is the rate at which the compositor took the keys, whatever wev received of them; run()
    // divides it by wtype's rate.
    unpacedRate_ = u.sendRate;
    row(Fmt("Wayland: our backend unpaced (%zu chars, one flush each, %s), first key -> the compositor has taken all "
            "(round trip)",
            n_, WindowName(o_.window).c_str()),
        Fmt("%.0f chars/s", u.sendRate), ">= 11,520 chars/s", bench::Verdict(u.sendRate >= kLineRate));
    // Lost means not matched in order: with 20,000 sent and 19,000 matched, 1,000 are lost, even
    // if further characters arrived out of place.
    row("  of which wev received (a client that reads slowly loses events in the compositor)",
        Fmt("%zu of %zu (%zu lost), %zu in order; wev's last key at %.0f chars/s", t.arrived, n_,
            n_ - std::min(n_, t.inOrder), t.inOrder, u.toLast),
        "all, in order", bench::Verdict(u.complete));
    if (u.complete) return;
    // Checked first, because a keyboard aimed at an ended wev would only wait out its warm-up
    // character.
    if (!Alive(wev_->pid())) {
        Note("wev ended during the flood");
        return;
    }
    // Whether the compositor still sends to wev at all after the loss.
    try {
        // The warm-up character is the whole test: the call throws when it does not arrive, and
        // the returned keyboard is dropped at once.
        freshKeyboard(tail_->arrivals(), "wev");
        Note("after the flood wev, still running, receives keys again");
    } catch (const std::exception& e) {
        Note("after the flood wev, still running, receives nothing more: %s", e.what());
    }
}

} // namespace bench::wayland
