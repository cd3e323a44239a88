// SPDX-License-Identifier: MIT
// Timing: the latency of single bytes, and pacing (with CPU) at a delay.
#include "x11/Harness.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "x11/Processes.h"

namespace bench::x11 {

using namespace std::chrono_literals;

// Single bytes, each after the previous one has arrived: up to the X client.
void Harness::latency() {
    const std::size_t n = o_.quick ? 2'000 : 10'000;
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + i % 26));
    counter_->expect(text);
    std::vector<double> lat;
    for (std::size_t i = 0; i < n; ++i) {
        pump([] { return false; }, 500us);
        const Clock::time_point t0 = Clock::now();
        if (::write(pty_.master(), &text[i], 1) != 1) Fail("write to the pty");
        if (!pump([&] { return counter_->received() > i; }, 5s)) Fail("a single byte did not arrive");
        lat.push_back(Ms(counter_->time(i) - t0));
    }
    Note("latency to the X client: min %.3f, p50 %.3f, p90 %.3f, p99 %.3f, max %.3f ms", bench::Min(lat),
         bench::Quantile(lat, 0.5), bench::Quantile(lat, 0.9), bench::Quantile(lat, 0.99), bench::Max(lat));
    row("latency, pty write -> key press at the X client, p50 (" + std::to_string(n) + " bytes)",
        Fmt("%.3f ms", bench::Quantile(lat, 0.5)), "(the in-process figure holds the target)", "info");
    row("latency, pty write -> key press at the X client, p99", Fmt("%.3f ms", bench::Quantile(lat, 0.99)),
        "(the in-process figure holds the target)", "info");
}

void Harness::pacing(int delay, std::size_t chars, bool withCpu) {
    setDelayAndStart(std::to_string(delay).c_str());
    const std::string text = bench::SampleText(chars, 13);
    counter_->expect(text);
    const double cpu0 = CpuMs(quilbePid_);
    const Clock::time_point t0 = Clock::now();
    Feed feed{text, text.size()};
    // At each arrival, how long the program, the X server and this harness
    // have so far stood ready to run without a processor (other load had it).
    std::vector<double> queued(chars + 1, 0);
    const auto queuedNow = [&] {
        return RunQueueWaitMs(quilbePid_) + RunQueueWaitMs(xvfbPid_) + RunQueueWaitMs(::getpid());
    };
    queued[0] = queuedNow();
    std::size_t sampled = 0;
    const bool ok = pump(
        [&] {
            for (; sampled < counter_->received(); ++sampled) queued[sampled + 1] = queuedNow();
            return counter_->received() >= chars;
        },
        std::chrono::milliseconds(static_cast<long>(chars) * delay) + 20s, &feed);
    const double cpu = CpuMs(quilbePid_) - cpu0;
    if (!ok || counter_->mismatches() != 0) Fail("the paced text did not come through");
    const double wall = Ms(counter_->time(chars - 1) - t0);
    std::vector<double> gaps;
    Clock::time_point previous = t0; // the pause comes before the first character too
    for (std::size_t i = 0; i < chars; ++i) {
        gaps.push_back(Ms(counter_->time(i) - previous));
        previous = counter_->time(i);
    }
    std::vector<double> over;
    for (const double g : gaps) over.push_back(g - delay);
    const double least = bench::Min(gaps);
    const double p99 = bench::Quantile(over, 0.99);
    const auto below = std::count_if(gaps.begin(), gaps.end(), [&](double g) { return g < delay; });
    // The program's pause goes by a millisecond counter, so an interval may
    // fall short of the delay by up to 1 ms (one tick). A character that
    // arrives late shortens the next interval by as much: an interval short
    // by d > 1 ms, or long by d > 3 ms, counts as load's doing when the
    // processes stood waiting for a processor at least d - 1 ms in the
    // interval before it, or in it.
    std::size_t shortBeyondTick = 0;
    std::size_t shortByLoad = 0;
    std::size_t longByLoad = 0;
    std::size_t long_ = 0;
    for (std::size_t i = 0; i < chars; ++i) {
        const double waited = queued[i + 1] - queued[i];
        const double waitedBefore = i > 0 ? queued[i] - queued[i - 1] : 0;
        if (gaps[i] < delay - 1) {
            ++shortBeyondTick;
            if (waitedBefore >= delay - gaps[i] - 1) ++shortByLoad;
        }
        if (gaps[i] > delay + 3) {
            ++long_;
            if (waited >= gaps[i] - delay - 1) ++longByLoad;
        }
        if (gaps[i] < delay || gaps[i] > delay + 3)
            Note("  interval %zu: %.3f ms; waiting for a processor: %.3f ms in it, %.3f ms in the one before", i,
                 gaps[i], waited, waitedBefore);
    }
    Note("delay %d: %td intervals below the delay, %zu by more than 1 ms, %zu of those after a wait for a "
         "processor; %zu over the delay by more than 3 ms, %zu of them with such a wait",
         delay, below, shortBeyondTick, shortByLoad, long_, longByLoad);
    // The same intervals by the server's clock, which leaves out the delivery
    // to our client; whole milliseconds only.
    std::uint32_t leastServer = UINT32_MAX;
    for (std::size_t i = 1; i < chars; ++i)
        leastServer = std::min(leastServer, counter_->serverTime(i) - counter_->serverTime(i - 1));
    Note("delay %d, %zu chars: intervals min %.3f, p50 %.3f, max %.3f ms; %td below the delay; shortest by the "
         "X server's clock %u ms",
         delay, chars, least, bench::Quantile(gaps, 0.5), bench::Max(gaps), below, leastServer);
    row(Fmt("pacing at delay %d, at the X client: shortest interval (%zu chars)", delay, chars),
        Fmt("%.3f ms (%td of %zu below, %zu by more than 1 ms, %zu of those after a wait for a processor; "
            "X server's ms clock: %u ms)",
            least, below, chars, shortBeyondTick, shortByLoad, leastServer),
        Fmt(">= %d ms", delay), bench::Verdict(least >= delay));
    row(Fmt("pacing at delay %d: p99 overshoot", delay),
        Fmt("%.3f ms (%zu over 3 ms, %zu of them with a wait for a processor)", p99, long_, longByLoad), "<= 3 ms",
        bench::Verdict(p99 <= 3));
    if (withCpu) {
        const double percent = 100.0 * cpu / wall;
        row(Fmt("CPU typing %zu chars at delay %d", chars, delay),
            Fmt("%.3f %% (%.1f ms in %.1f s)", percent, cpu, wall / 1000), "<= 1 % of one core",
            bench::Verdict(percent <= 1));
    }
}

} // namespace bench::x11
