// SPDX-License-Identifier: MIT
// The portal on the headless GNOME desktop of the tests (tests/support/Mutter.h:
// the real portal frontend, our desktop side and mutter's keysym path), on the
// us and de layouts: our portal backend typing into wev beside a bare client
// that awaits each call, and whether mutter puts a keysym at its level itself
// (bench/PortalBench.h). wtype is tried on the same desktop: mutter offers no
// virtual keyboard protocol, and what wtype says is printed.
//
// Everything started here dies with the harness and is ended by its pid;
// bound the harness with `timeout`.
#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "BenchSupport.h"
#include "Mutter.h"
#include "PortalBench.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using testsupport::Mutter;

bench::PortalDesktop Desktop(const Mutter& mutter, const std::string& layout) {
    return {"GNOME " + layout, mutter.busAddress(), mutter.socketPath(), mutter.environment(),
            [](const testsupport::DesktopWev& wev) { return wev.text(); }};
}

void Wtype(const Mutter& mutter) {
    testsupport::Launch launch;
    launch.argv = {"wtype", "abc"};
    launch.env = mutter.environment();
    launch.in = testsupport::kDevNull;
    const testsupport::RunResult r = testsupport::Run(launch, 10s);
    std::string said = r.output;
    while (!said.empty() && said.back() == '\n') said.pop_back();
    bench::Row("GNOME: wtype", bench::Fmt("exit %d: %s", r.exitCode, said.c_str()), "-", "info");
}

} // namespace

int main(int argc, char** argv) {
    // The event loop that the window's keeper waits in.
    QCoreApplication app(argc, argv);
    const std::optional<bench::PortalRun> run = bench::ParsePortalRun(argc, argv, "bench_gnome");
    if (!run) return 2;
    for (const char* layout : {"us", "de"}) {
        std::string why;
        const auto begun = Clock::now();
        Mutter::Options options;
        options.layout = layout;
        std::optional<Mutter> mutter = Mutter::Start(options, why);
        if (!mutter) {
            bench::Row("GNOME desktop", "cannot measure: " + why, "-", "info");
            return 0;
        }
        bench::Note("GNOME %s: desktop (buses, locale1, mutter, portal) up in %.0f ms", layout,
                    bench::Ms(Clock::now() - begun));
        const bench::PortalDesktop desktop = Desktop(*mutter, layout);
        bench::MeasureLayout(desktop, layout, *run);
        if (std::string_view(layout) == "us" && testsupport::HaveTool("wtype")) Wtype(*mutter);
    }
    return 0;
}
