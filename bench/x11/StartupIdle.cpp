// SPDX-License-Identifier: MIT
// Start-up to the window being mapped, and the program's CPU when idle.
#include "x11/Harness.h"

#include "x11/Processes.h"

namespace bench::x11 {

using namespace std::chrono_literals;

void Harness::startup() {
    const int runs = o_.quick ? 3 : 11;
    std::vector<double> times;
    for (int i = 0; i <= runs; ++i) {
        counter_->forgetMaps();
        const Clock::time_point t0 = Clock::now();
        const pid_t pid = Spawn({"timeout", "60", o_.quilbe}, o_.logDir + "/quilbe-startup.log");
        const bool shown = pump([&] { return counter_->mapped().has_value(); }, 20s);
        End(pid);
        if (!shown) Fail("Quilbe's window did not appear");
        if (i > 0) times.push_back(Ms(counter_->mapped()->second - t0)); // the first run only warms caches
    }
    const double median = bench::Quantile(times, 0.5);
    Note("start-up, %d runs: min %.1f, median %.1f, max %.1f ms", runs, bench::Min(times), median, bench::Max(times));
    row("start-up, process start -> window mapped (median of " + std::to_string(runs) + ")", Fmt("%.0f ms", median),
        "<= 300 ms", bench::Verdict(median <= 300));
}

// CPU of the program over an idle stretch, in % of one core.
double Harness::idle(const char* how) {
    const double cpu0 = CpuMs(quilbePid_);
    const Clock::time_point t0 = Clock::now();
    pump([] { return false; }, o_.quick ? 3s : 10s);
    const double cpu = CpuMs(quilbePid_) - cpu0;
    const double wall = Ms(Clock::now() - t0);
    Note("idle, %s: %.2f ms CPU in %.0f ms", how, cpu, wall);
    return 100.0 * cpu / wall;
}

} // namespace bench::x11
