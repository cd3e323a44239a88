// SPDX-License-Identifier: MIT
// The portal on the headless KDE desktop of the tests (tests/support/Kwin.h:
// kwin_wayland, the portal and KDE's backend), on the us and de layouts: our
// portal backend typing into wev beside a bare client that awaits each call,
// and whether KDE puts a keysym at its level itself (bench/PortalBench.h).
// Also the desktop's start-up. wtype is tried on the same desktop (kwin
// offers no virtual keyboard protocol to it) and what it says is printed.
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
#include "Kwin.h"
#include "PortalBench.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using testsupport::Kwin;

bench::PortalDesktop Desktop(const Kwin& kwin, const std::string& layout) {
    // wev's events, each once although kwin made it bind several keyboards.
    return {"KDE " + layout, kwin.busAddress(), kwin.socketPath(), kwin.environment(),
            [](const testsupport::DesktopWev& wev) {
                return testsupport::PressedText(testsupport::FirstKeyboardEvents(wev.log()));
            }};
}

void Wtype(const Kwin& kwin) {
    testsupport::Launch launch;
    launch.argv = {"wtype", "abc"};
    launch.env = kwin.environment();
    launch.in = testsupport::kDevNull;
    const testsupport::RunResult r = testsupport::Run(launch, 10s);
    std::string said = r.output;
    while (!said.empty() && said.back() == '\n') said.pop_back();
    bench::Row("KDE: wtype", bench::Fmt("exit %d: %s", r.exitCode, said.c_str()), "-", "info");
}

} // namespace

int main(int argc, char** argv) {
    // The event loop that the window's keeper waits in.
    QCoreApplication app(argc, argv);
    const std::optional<bench::PortalRun> run = bench::ParsePortalRun(argc, argv, "bench_kde");
    if (!run) return 2;
    for (const char* layout : {"us", "de"}) {
        std::string why;
        const auto begun = Clock::now();
        Kwin::Options options;
        options.layout = layout;
        std::optional<Kwin> kwin = Kwin::Start(options, why);
        if (!kwin) {
            bench::Row("KDE desktop", "cannot measure: " + why, "-", "info");
            return 0;
        }
        bench::Row(std::string("KDE ") + layout + ": desktop up (bus, kwin_wayland, portal and KDE's backend)",
                   bench::Fmt("%.0f ms (kwin %lld ms, portals %lld ms)", bench::Ms(Clock::now() - begun),
                              static_cast<long long>(kwin->startupTime().count()),
                              static_cast<long long>(kwin->portalStartupTime().count())),
                   "-", "info");
        const bench::PortalDesktop desktop = Desktop(*kwin, layout);
        bench::MeasureLayout(desktop, layout, *run);
        if (std::string_view(layout) == "us" && testsupport::HaveTool("wtype")) Wtype(*kwin);
    }
    return 0;
}
