// SPDX-License-Identifier: MIT
// Proves the headless GNOME fixture (tests/support/Mutter.h) with the tests'
// own portal client (PortalDriver), without the backend under test: the real
// portal frontend, our desktop side and mutter's keysym path into wev, on the
// layout that locale1 answers. A fault found later with our backend is then
// the backend's. Skips where mutter or the portal is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "LogText.h"
#include "Mutter.h"
#include "PortalDriver.h"

namespace {

using namespace std::chrono_literals;
using testsupport::DesktopWev;
using testsupport::Mutter;
using testsupport::PortalDriver;
using testsupport::WevKey;

constexpr std::uint32_t kShift = 0xffe1;

Mutter::Options Layout(const char* layout) {
    Mutter::Options options;
    options.layout = layout;
    return options;
}

// A started keyboard session, the seat's new keyboard announced to wev with
// a Shift press and release before the first real key.
std::optional<PortalDriver> StartKeyboard(const Mutter& mutter, const DesktopWev& wev, std::string& why) {
    std::optional<PortalDriver> driver = PortalDriver::Connect(mutter.busAddress(), why);
    if (!driver || !driver->startKeyboardSession(why)) return std::nullopt;
    if (!driver->keysym(kShift, true, why) || !driver->keysym(kShift, false, why)) return std::nullopt;
    // The seat has no keyboard before the session's first key: wev gets one,
    // and the focus on it, only then. The Shift itself is not seen.
    const auto entered = [](const std::vector<testsupport::WevEvent>& events) {
        return std::any_of(events.begin(), events.end(),
                           [](const testsupport::WevEvent& e) { return e.kind == testsupport::WevEvent::Kind::Enter; });
    };
    if (!wev.waitUntil(entered, 5s)) {
        why = "wev got no keyboard focus after the warm-up:\n" + wev.log();
        return std::nullopt;
    }
    return driver;
}

class GnomeFixture : public testing::Test {
protected:
    // The desktop; the test skips where it cannot run.
    void startDesktop(const Mutter::Options& options) {
        std::string why;
        mutter = Mutter::Start(options, why);
        if (!mutter) GTEST_SKIP() << why;
    }
    // The desktop on `layout`, wev focused in it and a keyboard session
    // started, each in place of any before.
    void startKeyboard(const char* layout) {
        driver.reset();
        wev.reset();
        mutter.reset();
        startDesktop(Layout(layout));
        if (IsSkipped()) return;
        std::string why;
        wev = mutter->StartWev(why);
        ASSERT_TRUE(wev) << why;
        driver = StartKeyboard(*mutter, *wev, why);
        ASSERT_TRUE(driver) << why << "\n" << mutter->desktopLog() << mutter->portalLog();
    }

    std::optional<Mutter> mutter;
    std::optional<DesktopWev> wev;
    std::optional<PortalDriver> driver;
};

std::u32string Keysyms(const std::u32string& chars) {
    std::u32string out;
    for (const char32_t c : chars) out += c == U'\u20ac' ? char32_t(0x20ac) : c; // EuroSign is its code point
    return out;
}

struct TypeCase {
    const char* layout;
    std::u32string keysyms; // Latin-1 keysyms are their code points
    std::string seen;
    unsigned yCode; // where 'y' sits: evdev KEY_Y + 8 on us, KEY_Z + 8 on de
};

TEST_F(GnomeFixture, PortalKeysymsReachWevInLocale1sLayout) {
    // €'s keysym is 0x20ac. On us, ü and ß are no key: mutter drops them.
    const TypeCase cases[] = {
        {"us", U"Ab1@\u20acy\u00fc\u00df",
         "Ab1@\xE2\x82\xAC"
         "y",
         29},
        {"de", U"Ab1@\u20acy\u00fc\u00df",
         "Ab1@\xE2\x82\xAC"
         "y\xC3\xBC\xC3\x9F",
         52},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.layout);
        startKeyboard(c.layout);
        if (IsSkipped() || HasFatalFailure()) return;
        std::string why;
        EXPECT_EQ(driver->devices(), 1u);

        ASSERT_TRUE(driver->type(Keysyms(c.keysyms), why)) << why;
        EXPECT_TRUE(wev->waitUntil([&](auto&&) { return wev->text() == c.seen; }, 10s))
            << "seen: " << wev->text() << "\n"
            << wev->log() << mutter->log();
        for (const WevKey& k : wev->keys()) {
            if (k.sym == "y") {
                EXPECT_EQ(k.code, c.yCode);
            }
        }
        RecordProperty(std::string("startup_ms_") + c.layout, static_cast<int>(mutter->startupTime().count()));
        std::cerr << c.layout << ": fixture up in " << mutter->startupTime().count() << " ms, keyboard started in "
                  << driver->startTime().count() << " ms\n";
    }
}

TEST_F(GnomeFixture, TheDesktopLogsTheSessionFromCreationToClose) {
    startKeyboard("us");
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    EXPECT_GE(driver->version(why), 1u) << why;
    const std::string session = driver->sessionHandle();
    ASSERT_TRUE(driver->type(U"a", why)) << why;
    driver->close();
    ASSERT_TRUE(
        testsupport::PollUntil([&] { return mutter->desktopLog().find("Close " + session) != std::string::npos; }, 5s))
        << mutter->desktopLog();

    const std::string log = mutter->desktopLog();
    std::size_t at = 0;
    for (const std::string& step :
         {"CreateSession " + session, "SelectDevices " + session + " types=1", "Start " + session + " devices=1",
          "Keysym " + session + " 97 1", "Keysym " + session + " 97 0", "Close " + session}) {
        const std::size_t found = log.find(step, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << log;
        if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(log.find("mutter refused"), std::string::npos) << log;
}

TEST_F(GnomeFixture, ARefusingDesktopStartsNothing) {
    Mutter::Options options = Layout("us");
    options.refuse = true;
    startDesktop(options);
    if (IsSkipped()) return;
    std::string why;
    driver = PortalDriver::Connect(mutter->busAddress(), why);
    ASSERT_TRUE(driver) << why;
    EXPECT_FALSE(driver->startKeyboardSession(why));
    EXPECT_NE(why.find("Start answered 1"), std::string::npos) << why;
    EXPECT_NE(mutter->desktopLog().find(" refused"), std::string::npos) << mutter->desktopLog();
}

TEST_F(GnomeFixture, TheDesktopEndingTheSessionStopsTheKeys) {
    startKeyboard("us");
    if (IsSkipped() || HasFatalFailure()) return;
    std::string why;
    ASSERT_TRUE(mutter->endSessions());
    ASSERT_TRUE(testsupport::PollUntil(
        [&] { return mutter->desktopLog().find("Ending every session") != std::string::npos; }, 5s));
    std::this_thread::sleep_for(300ms);
    const std::size_t before = wev->keys().size();
    // The frontend knows the session is gone: the call fails, or at least
    // nothing is typed.
    driver->type(U"x", why);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(wev->keys().size(), before) << wev->log();
    EXPECT_TRUE(mutter->running());
}

} // namespace
