// SPDX-License-Identifier: MIT
// Characters per second through the remote-desktop portal into wev on the
// headless GNOME desktop of the tests (tests/support/Mutter.h): our portal
// backend driven as the typing routine drives it, at delay 0, and the tests'
// own portal client as the floor the desktop allows. wtype is tried on the
// same desktop: mutter offers no virtual keyboard protocol, and what wtype
// says is printed.
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "LogText.h"
#include "Mutter.h"
#include "PortalDriver.h"
#include "keys/KeyEvents.h"
#include "platform/keyboard/portal/PortalKeyboard.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::DesktopWev;
using testsupport::Mutter;

std::string SampleText(std::size_t n) {
    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::mt19937 random(7);
    std::string text(n, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    return text;
}

// Seconds from `from` until wev shows `text` complete; negative when it did not.
double WaitText(const DesktopWev& wev, const std::string& text, Clock::time_point from) {
    if (!testsupport::PollUntil([&] { return wev.text().size() >= text.size(); }, 120s)) return -1;
    const double s = std::chrono::duration<double>(Clock::now() - from).count();
    return wev.text() == text ? s : -1;
}

void Backend(const Mutter& mutter, std::size_t n) {
    std::string why;
    std::optional<DesktopWev> wev = mutter.StartWev(why);
    if (!wev) {
        std::printf("backend: no wev: %s\n", why.c_str());
        return;
    }
    keyboard::PortalOptions options;
    options.busAddress = mutter.busAddress();
    options.waylandDisplay = mutter.socketPath();
    const auto asked = Clock::now();
    std::unique_ptr<keys::Keyboard> keyboard = keyboard::CreatePortalKeyboard(options);
    const double startMs = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(keyboard->msUntilReady()));
    const std::string text = SampleText(n);
    const auto from = Clock::now();
    for (const char c : text) {
        const auto ch = static_cast<unsigned char>(c);
        const keys::CharEvents events = keys::charEvents(ch, keyboard->keyScan(ch));
        keyboard->send({events.begin(), events.end()});
    }
    const double sent = std::chrono::duration<double>(Clock::now() - from).count();
    const double seen = WaitText(*wev, text, from);
    std::printf("backend: session started in %.0f ms; %zu chars sent in %.2f s (%.0f/s), ", startMs, n, sent,
                static_cast<double>(n) / sent);
    if (seen < 0)
        std::printf("wev got %zu of them\n", wev->text().size());
    else
        std::printf("all in wev after %.2f s: %.0f chars/s\n", seen, static_cast<double>(n) / seen);
}

void Driver(const Mutter& mutter, std::size_t n) {
    std::string why;
    std::optional<DesktopWev> wev = mutter.StartWev(why);
    std::optional<testsupport::PortalDriver> driver = testsupport::PortalDriver::Connect(mutter.busAddress(), why);
    if (!wev || !driver || !driver->startKeyboardSession(why)) {
        std::printf("tests' client: %s\n", why.c_str());
        return;
    }
    driver->keysym(0xffe1, true, why);
    driver->keysym(0xffe1, false, why);
    std::this_thread::sleep_for(300ms);
    const std::string text = SampleText(n);
    std::u32string keysyms(text.begin(), text.end());
    const auto from = Clock::now();
    driver->type(keysyms, why);
    const double seen = WaitText(*wev, text, from);
    if (seen < 0)
        std::printf("tests' client: wev got %zu of %zu\n", wev->text().size(), n);
    else
        std::printf("tests' client (keysym pairs, each call awaited): %.0f chars/s\n", static_cast<double>(n) / seen);
}

void Wtype(const Mutter& mutter) {
    testsupport::Launch launch;
    launch.argv = {"wtype", "abc"};
    launch.env = mutter.environment();
    const testsupport::RunResult r = testsupport::Run(launch, 10s);
    std::printf("wtype: exit %d: %s", r.exitCode, r.output.c_str());
    if (r.output.empty() || r.output.back() != '\n') std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 2000;
    std::string why;
    const auto begun = Clock::now();
    std::optional<Mutter> mutter = Mutter::Start({}, why);
    if (!mutter) {
        std::printf("cannot measure: %s\n", why.c_str());
        return 0;
    }
    std::printf(
        "desktop (buses, locale1, mutter, portal) up in %lld ms\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count()));
    try {
        Backend(*mutter, n);
    } catch (const std::exception& e) {
        std::printf("backend: %s\n", e.what());
    }
    Driver(*mutter, n);
    if (testsupport::HaveTool("wtype")) Wtype(*mutter);
    return 0;
}
