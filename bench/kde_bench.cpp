// SPDX-License-Identifier: MIT
// Characters per second through the remote-desktop portal into wev on the
// headless KDE desktop of the tests (tests/support/Kwin.h): our portal
// backend driven as the typing routine drives it, at delay 0, and the tests'
// own portal client (each keysym call awaited) as what the desktop allows
// without our lookup. Also the desktop's start-up and the session's start.
// wtype is tried on the same desktop (kwin offers no virtual keyboard
// protocol to it) and what it says is printed.
//
// Everything started here dies with the harness and is ended by its pid;
// bound the harness with `timeout`.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "BenchSupport.h"
#include "DesktopWev.h"
#include "Kwin.h"
#include "LogText.h"
#include "PortalDriver.h"
#include "keys/KeyEvents.h"
#include "platform/keyboard/portal/PortalKeyboard.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using testsupport::DesktopWev;
using testsupport::Kwin;

std::string WevText(const DesktopWev& wev) {
    return testsupport::PressedText(testsupport::FirstKeyboardEvents(wev.log()));
}

// Seconds from `from` until wev shows all of `text`; negative when it did not
// (what came is in `got`).
double WaitText(const DesktopWev& wev, const std::string& text, Clock::time_point from, std::string& got) {
    std::size_t seen = 0;
    auto lastChange = Clock::now();
    // Done when all came, or nothing more for five seconds.
    testsupport::PollUntil(
        [&] {
            got = WevText(wev);
            if (got.size() != seen) lastChange = Clock::now();
            seen = got.size();
            return seen >= text.size() || Clock::now() - lastChange > 5s;
        },
        300s);
    return got == text ? bench::Seconds(Clock::now() - from) : -1;
}

std::optional<DesktopWev> StartWev(const Kwin& kwin) {
    std::string why;
    std::optional<DesktopWev> wev = DesktopWev::Start(kwin.environment(), {}, why);
    if (!wev) bench::Note("no wev: %s", why.c_str());
    return wev;
}

void Backend(const Kwin& kwin, std::size_t n) {
    std::optional<DesktopWev> wev = StartWev(kwin);
    if (!wev) return;
    keyboard::PortalOptions options;
    options.busAddress = kwin.busAddress();
    options.waylandDisplay = kwin.socketPath();
    const auto asked = Clock::now();
    std::unique_ptr<keys::Keyboard> keyboard = keyboard::CreatePortalKeyboard(options);
    bench::Row("KDE: our portal session started (CreateSession to the seat's keymap)",
               bench::Fmt("%.0f ms", bench::Ms(Clock::now() - asked)), "-", "info");
    std::this_thread::sleep_for(std::chrono::milliseconds(keyboard->msUntilReady()));
    const std::string text = bench::SampleText(n, 7, bench::kAlphanumeric);
    const auto from = Clock::now();
    for (const char c : text) {
        const auto ch = static_cast<unsigned char>(c);
        const keys::CharEvents events = keys::charEvents(ch, keyboard->keyScan(ch));
        keyboard->send({events.begin(), events.end()});
    }
    const double sent = bench::Seconds(Clock::now() - from);
    std::string got;
    const double seen = WaitText(*wev, text, from, got);
    bench::Note("backend: %zu chars sent in %.2f s (%.0f/s)", n, sent, static_cast<double>(n) / sent);
    if (seen < 0)
        bench::Row("KDE: our portal backend into wev, delay 0", bench::Fmt("wev got %zu of %zu", got.size(), n), "all",
                   bench::Verdict(false));
    else
        bench::Row("KDE: our portal backend into wev, delay 0",
                   bench::Fmt("%.0f chars/s (%zu chars)", static_cast<double>(n) / seen, n), "-", "info");
}

void Driver(const Kwin& kwin, std::size_t n) {
    std::optional<DesktopWev> wev = StartWev(kwin);
    std::string why;
    std::optional<testsupport::PortalDriver> driver = testsupport::PortalDriver::Connect(kwin.busAddress(), why);
    if (!wev || !driver || !driver->startKeyboardSession(why)) {
        bench::Note("tests' client: %s", why.c_str());
        return;
    }
    // KDE's backend maps with a default keymap until it has the seat's.
    driver->type(U"\xffe1", why);
    std::this_thread::sleep_for(300ms);
    const std::string text = bench::SampleText(n, 7, bench::kAlphanumeric);
    const std::u32string keysyms(text.begin(), text.end());
    const auto from = Clock::now();
    driver->type(keysyms, why);
    std::string got;
    const double seen = WaitText(*wev, text, from, got);
    if (seen < 0)
        bench::Row("KDE: tests' portal client into wev (keysym calls awaited)",
                   bench::Fmt("wev got %zu of %zu", got.size(), n), "all", bench::Verdict(false));
    else
        bench::Row("KDE: tests' portal client into wev (keysym calls awaited)",
                   bench::Fmt("%.0f chars/s (%zu chars)", static_cast<double>(n) / seen, n), "-", "info");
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
    std::size_t n = 2000;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--quick") {
            n = 300;
        } else {
            std::fprintf(stderr, "usage: bench_kde [--quick]\n");
            return 2;
        }
    }
    std::string why;
    const auto begun = Clock::now();
    std::optional<Kwin> kwin = Kwin::Start({}, why);
    if (!kwin) {
        bench::Row("KDE desktop", "cannot measure: " + why, "-", "info");
        return 0;
    }
    bench::Row("KDE: desktop up (bus, kwin_wayland, portal and KDE's backend)",
               bench::Fmt("%.0f ms (kwin %lld ms, portals %lld ms)", bench::Ms(Clock::now() - begun),
                          static_cast<long long>(kwin->startupTime().count()),
                          static_cast<long long>(kwin->portalStartupTime().count())),
               "-", "info");
    try {
        Backend(*kwin, n);
    } catch (const std::exception& e) {
        bench::Row("KDE: our portal backend into wev, delay 0", std::string("failed: ") + e.what(), "-",
                   bench::Verdict(false));
    }
    Driver(*kwin, n);
    if (testsupport::HaveTool("wtype")) Wtype(*kwin);
    return 0;
}
