// SPDX-License-Identifier: MIT
// Proves the headless KDE desktop (tests/support/Kwin.h) and its portal with
// the tests' own portal client, without our backend: a fault found later by
// the end-to-end tests is then the backend's. Skips where the desktop cannot
// start; fails where it starts but does not type.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "DesktopWev.h"
#include "Kwin.h"
#include "LogText.h"
#include "PortalDriver.h"

namespace {

using namespace std::chrono_literals;
using testsupport::DesktopWev;
using testsupport::Kwin;
using testsupport::PortalDriver;
using testsupport::WevEvent;

// ---- wev's log when the seat's keyboard was announced more than once --------

TEST(FirstKeyboardEvents, KeepsOneKeyboardsEventsOnly) {
    const std::string log = "[10:          wl_seat] capabilities: keyboard\n"
                            "[13:     wl_keyboard] enter: serial: 4; surface: 3\n"
                            "[12:     wl_keyboard] enter: serial: 9; surface: 3\n"
                            "[13:     wl_keyboard] key: serial: 12; time: 1; key: 38; state: 1 (pressed)\n"
                            "                      sym: a            (97), utf8: 'a'\n"
                            "[12:     wl_keyboard] key: serial: 12; time: 1; key: 38; state: 1 (pressed)\n"
                            "                      sym: a            (97), utf8: 'a'\n"
                            "[13:     wl_keyboard] key: serial: 13; time: 1; key: 38; state: 0 (released)\n"
                            "                      sym: a            (97), utf8: ''\n"
                            "[12:     wl_keyboard] key: serial: 13; time: 1; key: 38; state: 0 (released)\n"
                            "                      sym: a            (97), utf8: ''\n"
                            "[13:     wl_keyboard] key: serial: 14; time: 1; key: 39; state: 1 (pressed)\n";
    const std::vector<WevEvent> events = testsupport::FirstKeyboardEvents(log);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, WevEvent::Kind::Enter);
    EXPECT_TRUE(events[1].key.pressed);
    EXPECT_FALSE(events[2].key.pressed);
    EXPECT_EQ(testsupport::PressedText(events), "a");
}

// ---- the desktop -------------------------------------------------------------

// The processes whose command line or environment holds `text`, as
// "pid command" lines.
std::string ProcessesNaming(const std::string& text) {
    std::string found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = testsupport::ReadFile(entry.path().string() + "/cmdline");
        const std::string env = testsupport::ReadFile(entry.path().string() + "/environ");
        if (cmdline.find(text) != std::string::npos || env.find(text) != std::string::npos)
            found += pid + " " + cmdline.substr(0, cmdline.find('\0')) + "\n";
    }
    return found;
}

std::optional<Kwin> StartKwin(const std::string& layout, std::string& why) {
    Kwin::Options options;
    options.layout = layout;
    return Kwin::Start(options, why);
}

// Keysyms typed through the portal, and the text wev must see for them.
struct Case {
    const char* layout;
    std::u32string keysyms;
    std::string seen;
};

// The portal maps keysyms in the session's layout: A needs Shift; € and @
// need AltGr on de (and have no key on us, where kwin adds them to its
// keymap); ü has a key of its own on de.
TEST(KdeFixture, ThePortalTypesKeysymsIntoAFocusedClientOnUsAndDe) {
    const Case cases[] = {
        {"us", U"Ab1\x20ac@", "Ab1\xE2\x82\xAC@"},
        {"de", U"Ab1\x20ac@\xfc", "Ab1\xE2\x82\xAC@\xC3\xBC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        std::string why;
        std::optional<Kwin> kwin = StartKwin(c.layout, why);
        if (!kwin) GTEST_SKIP() << "the KDE desktop cannot run here: " << why;
        std::optional<DesktopWev> wev = DesktopWev::Start(kwin->environment(), {}, why);
        ASSERT_TRUE(wev) << why << "\n" << kwin->log();

        std::optional<PortalDriver> portal = PortalDriver::Connect(kwin->busAddress(), why);
        ASSERT_TRUE(portal) << why;
        EXPECT_GE(portal->version(why), 1u) << why;
        // No dialog: a caller without an app id is granted at once.
        ASSERT_TRUE(portal->startKeyboardSession(why, 10s)) << why << "\n" << kwin->log();
        EXPECT_EQ(portal->devices() & 1u, 1u) << "no keyboard granted";

        // KDE's backend asks for the keymap at the first keysym and maps
        // with a default (us) one until it comes: a Shift first, as our
        // backend does.
        ASSERT_TRUE(portal->type(U"\xffe1", why)) << why;
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(portal->type(c.keysyms, why)) << why;
        // Every key that went down came up, Shift and AltGr included.
        const auto settled = [&] {
            const std::vector<WevEvent> events = testsupport::FirstKeyboardEvents(wev->log());
            std::map<unsigned, int> down;
            for (const WevEvent& e : events)
                if (e.kind == WevEvent::Kind::Key) down[e.key.code] += e.key.pressed ? 1 : -1;
            return testsupport::PressedText(events) == c.seen &&
                   std::all_of(down.begin(), down.end(), [](const auto& d) { return d.second == 0; });
        };
        EXPECT_TRUE(testsupport::PollUntil(settled, 10s))
            << "seen: " << testsupport::PressedText(testsupport::FirstKeyboardEvents(wev->log())) << "\n"
            << wev->log() << kwin->log();
        portal->close();
    }
}

// Nothing of the desktop outlives it: no process whose command line or
// environment names its folder (an activated service would), no folder.
TEST(KdeFixture, StoppingEndsEveryProcessAndRemovesTheFolder) {
    std::string why;
    std::optional<Kwin> kwin = StartKwin("us", why);
    if (!kwin) GTEST_SKIP() << "the KDE desktop cannot run here: " << why;
    std::optional<PortalDriver> portal = PortalDriver::Connect(kwin->busAddress(), why);
    ASSERT_TRUE(portal) << why;
    ASSERT_TRUE(portal->startKeyboardSession(why)) << why << "\n" << kwin->log();
    const std::string runtime = kwin->runtimeDir();
    const std::string folder = runtime.substr(0, runtime.rfind('/'));
    EXPECT_FALSE(ProcessesNaming(folder).empty()) << "the check finds nothing even while the desktop runs";
    portal.reset();
    kwin->stop();
    EXPECT_EQ(ProcessesNaming(folder), "");
    EXPECT_FALSE(std::filesystem::exists(folder));
}

} // namespace
