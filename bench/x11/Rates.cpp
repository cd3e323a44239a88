// SPDX-License-Identifier: MIT
// Rates: the program beside xdotool, a megabyte with its resident size, and
// the pace of a 115200-baud line.
#include "x11/Harness.h"

#include <algorithm>
#include <utility>

#include "x11/Processes.h"

namespace bench::x11 {

using namespace std::chrono_literals;

// Measures throughput in three ways: bursts set against xdotool and the bare floor, one long burst
// with memory samples, and text fed at line speed. Each sends a sample text through the harness
// and checks that it arrived intact before judging its figures. The program must be running with
// its port open. comparison() also uses the rates that floors() stored, and leaves out its last
// row when they are not there.
void Harness::comparison() {
    const std::size_t n = o_.quick ? 5'000 : 50'000;
    // The same length and arguments as in floors(), so that the bare rate used below was measured
    // on the same text.
    const std::string text = bench::SampleText(n, 11);
    std::vector<double> ours;
    std::vector<double> theirs;
    // The two take turns within each round, so a change in the machine's load tends to touch both
    // and not just one.
    for (int i = 0; i < 3; ++i) {
        const double xvfbCpu0 = CpuMs(xvfbPid_);
        const double quilbeCpu0 = CpuMs(quilbePid_);
        const Clock::time_point t0 = Clock::now();
        ours.push_back(typeBurst(text));
        const double wall = Ms(Clock::now() - t0);
        Note("Quilbe: %.0f chars/s; busy: Quilbe %.0f %%, X server %.0f %% of the run", ours.back(),
             100.0 * (CpuMs(quilbePid_) - quilbeCpu0) / wall, 100.0 * (CpuMs(xvfbPid_) - xvfbCpu0) / wall);
        theirs.push_back(typeWithXdotool(text));
        Note("xdotool: %.0f chars/s", theirs.back());
    }
    // A failed run enters as 0. One of them among three still leaves a real rate in the middle;
    // two make the median 0.
    const double q = bench::Quantile(ours, 0.5);
    const double x = bench::Quantile(theirs, 0.5);
    row("end to end on X11, " + std::to_string(n) + " chars at once, median of 3", Fmt("%.0f chars/s", q),
        ">= 11,520 chars/s", bench::Verdict(q >= 11'520));
    row("xdotool type --delay 0, same text, same client, median of 3", Fmt("%.0f chars/s", x), "(reference)", "info");
    // With no usable xdotool rate the ratio becomes 0, which misses the target instead of dividing
    // by zero.
    const double ratio = x > 0 ? q / x : 0;
    row("Quilbe / xdotool", Fmt("%.2f x", ratio), ">= 10 x", bench::Verdict(ratio >= 10));
    // Round trips per second over characters per second gives round trips per character: 20,000
    // and 40,000 make 0.5. With a bare rate of 60,000 the verdict needs q to be at least 30,000,
    // which is 50 %.
    if (bareRate_ > 0)
        row("Quilbe end to end as a share of the same key events sent bare to the same server",
            Fmt("%.0f %% (a character takes %.1f bare round trips' time)", 100.0 * q / bareRate_, roundTrips_ / q),
            "within a factor of 2 (>= 50 %)", bench::Verdict(2 * q >= bareRate_));
}

void Harness::megabyte() {
    const std::size_t n = o_.quick ? 100'000 : 1'000'000;
    const std::string text = bench::SampleText(n, 5);
    std::vector<std::pair<std::size_t, double>> rss; // (chars received, MB)
    const double before = MemoryMb(quilbePid_, "VmRSS");
    // The sample runs inside the event loop every 100 ms, so the memory readings are taken while
    // text is still on its way.
    const double rate = typeBurst(text, [&] { rss.emplace_back(counter_->received(), MemoryMb(quilbePid_, "VmRSS")); });
    // Four samples are the least that leave one for the early part and three to compare it with.
    if (rate == 0 || rss.size() < 4) Fail("the megabyte did not come through");
    // Flat: what the program holds once typing is under way does not grow with
    // the text. Compare the first tenth of the run with the rest.
    const std::size_t tenth = std::max<std::size_t>(1, rss.size() / 10);
    double early = 0;
    double late = 0;
    for (std::size_t i = 0; i < rss.size(); ++i) {
        // With 87 samples `tenth` is 8: samples 0 to 7 go into the early maximum, the other 79
        // into the late one.
        double& part = i < tenth ? early : late;
        part = std::max(part, rss[i].second);
    }
    // The kernel updates the high-water mark lazily; the samples may be higher.
    const double hwm = std::max({MemoryMb(quilbePid_, "VmHWM"), early, late});
    Note("1 MB: %.0f chars/s; RSS before %.1f MB, max in first tenth %.1f MB, max after %.1f MB, peak %.1f MB", rate,
         before, early, late, hwm);
    // Thins the samples for the log: 87 of them are shown in steps of 10, which makes nine lines;
    // fewer than 16 are all shown.
    for (std::size_t i = 0; i < rss.size(); i += std::max<std::size_t>(1, rss.size() / 8))
        Note("  at %7zu chars: %.1f MB", rss[i].first, rss[i].second);
    row("end to end on X11, " + std::to_string(n) + " chars at once", Fmt("%.0f chars/s", rate), ">= 11,520 chars/s",
        bench::Verdict(rate >= 11'520));
    row("peak resident size typing " + std::to_string(n) + " chars (VmHWM and samples every 100 ms)",
        Fmt("%.1f MB", hwm), "<= 60 MB", bench::Verdict(hwm <= 60));
    // Only growth counts against the program: up to 1 MB passes, and so does any drop.
    row("resident size growth after the first tenth of that run", Fmt("%+.2f MB", late - early), "flat",
        bench::Verdict(late - early <= 1.0));
}

// 115200 baud, 8N1: 11,520 bytes a second, written every millisecond as they
// would come off the line.
void Harness::paced() {
    constexpr double kRate = 11'520;
    const double seconds = o_.quick ? 3 : 10;
    // 34,560 characters in a quick run, 115,200 in a full one.
    const auto n = static_cast<std::size_t>(kRate * seconds);
    const std::string text = bench::SampleText(n, 9);
    std::vector<Clock::time_point> written(n);
    counter_->expect(text);
    // Nothing may be written at first; the tick below raises the allowance, and each byte's write
    // time goes into `written`.
    Feed feed{text, 0, 0, &written};
    const Clock::time_point t0 = Clock::now();
    const auto limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds + 30));
    const bool ok = pump([&] { return counter_->received() >= n; }, limit, &feed, 1ms,
                         [&](Clock::time_point now) {
                             // The allowance comes from the time since the start, not from
                             // counting ticks, so a late tick makes up for itself and the mean
                             // rate holds. After 1 ms it is 11 bytes, after 2 ms 23, after 250 ms
                             // 2,880. pump() ticks before it writes, so the new allowance is used
                             // in the same turn.
                             feed.allowed = std::min(n, static_cast<std::size_t>(bench::Seconds(now - t0) * kRate));
                         });
    if (!ok || counter_->mismatches() != 0) {
        // A missed row instead of Fail(), so the measurements after this one still run.
        row("end to end on X11 at 115200 baud", "text did not come through", "no growing backlog", "MISSED");
        return;
    }
    // Lag of each character: from the write that carried it to its arrival.
    std::vector<double> lag(n);
    for (std::size_t i = 0; i < n; ++i) lag[i] = Ms(counter_->time(i) - written[i]);
    // As many characters as the line carries in one second. Runs last at least three seconds, so
    // the first and last stretch do not overlap.
    const auto second = static_cast<std::size_t>(kRate);
    const auto mean = [&](std::size_t from, std::size_t to) {
        double sum = 0;
        for (std::size_t i = from; i < to; ++i) sum += lag[i];
        return sum / static_cast<double>(to - from);
    };
    // A program slower than the line falls further behind with each second, which shows as a last
    // mean well above the first. The verdict allows 2 ms: from 0.4 ms at the start, up to 2.4 ms
    // at the end passes.
    const double first = mean(0, second);
    const double last = mean(n - second, n);
    const double worst = bench::Max(lag);
    Note("115200 baud for %.0f s: lag p50 %.2f, p99 %.2f, max %.2f ms; mean lag first second %.3f, last second %.3f ms",
         seconds, bench::Quantile(lag, 0.5), bench::Quantile(lag, 0.99), worst, first, last);
    row(Fmt("end to end on X11 at 115200 baud for %.0f s", seconds) + ": lag byte written -> key press at the client",
        Fmt("p99 %.2f ms, max %.2f ms; mean first s %.2f ms, last s %.2f ms", bench::Quantile(lag, 0.99), worst, first,
            last),
        "keeps the line: p99 <= 1 ms, no growing backlog",
        bench::Verdict(bench::Quantile(lag, 0.99) <= 1 && last <= first + 2));
}

} // namespace bench::x11
