// SPDX-License-Identifier: MIT
// Latency of single characters, byte handed over to key press at the observer.
#include <thread>

#include "wayland/Harness.h"

namespace bench::wayland {

// Single characters, each after the previous one has arrived and 0.5 ms of
// quiet: from handing the byte to the backend to the observer's stamp.
void Harness::latency(bool intoWev) {
    const char* name = intoWev ? "wev's log" : "our own client";
    if (intoWev) {
        ensureWev();
        if (!sway_.Focus(wev_->criteria())) Fail("cannot focus wev");
        tail_->setPrecise(true);
    } else {
        focusProbe();
    }
    const Arrivals& seen = intoWev ? tail_->arrivals() : probe_->arrivals();
    auto kb = freshKeyboard(seen, name);
    const std::size_t n = o_.quick ? 200 : 500;
    const std::string text = Text(n, 23);
    const std::size_t base = seen.count();
    std::vector<double> lat;
    for (std::size_t i = 0; i < n; ++i) {
        std::this_thread::sleep_for(500us);
        const Clock::time_point t0 = Clock::now();
        TypeChar(*kb, static_cast<unsigned char>(text[i]));
        EndNotification(*kb);
        if (!seen.waitFor(base + i + 1, Clock::now() + 5s))
            Fail(Fmt("character %zu of the latency run did not reach %s", i, name));
        if (seen.at(base + i) != text[i]) Fail(Fmt("%s got '%c' for '%c'", name, seen.at(base + i), text[i]));
        lat.push_back(Ms(seen.time(base + i) - t0));
    }
    if (intoWev) tail_->setPrecise(false);
    Note("latency into %s: min %.3f, p50 %.3f, p90 %.3f, p99 %.3f, max %.3f ms", name, bench::Min(lat),
         bench::Quantile(lat, 0.5), bench::Quantile(lat, 0.9), bench::Quantile(lat, 0.99), bench::Max(lat));
    row(Fmt("Wayland latency, byte handed to our backend -> key press at %s (%zu single chars)", name, n),
        Fmt("p50 %.3f ms, p99 %.3f ms, max %.3f ms", bench::Quantile(lat, 0.5), bench::Quantile(lat, 0.99),
            bench::Max(lat)),
        "(information)", "info");
}

} // namespace bench::wayland
