// SPDX-License-Identifier: MIT
// End to end on a headless GNOME desktop (tests/support/Mutter.h): the real
// main window and serial component, COM 1 a pseudo-terminal, typing through
// the remote-desktop portal (the real frontend, our desktop side, mutter's
// keysym path) into wev, on the us and de layouts; the session asked for at
// Start and closed at Stop; a desktop that refuses or ends the session. The
// window itself is offscreen: the keyboard path is what is under test.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "LogText.h"
#include "Mutter.h"
#include "PortalEndToEnd.h"
#include "platform/vcl/qt/Widgets.h"

using vcl::qt::Q;

namespace {

using namespace std::chrono_literals;
using testsupport::DesktopWev;
using testsupport::Mutter;
using testsupport::WevEvent;

// The session paths the desktop side logged for `step` ("CreateSession",
// "Close", ...), in order.
std::vector<std::string> Sessions(const std::string& log, const std::string& step) {
    std::vector<std::string> out;
    for (const std::string_view line : testsupport::CompleteLines(log)) {
        if (!line.starts_with(step + " ")) continue;
        const std::string_view rest = line.substr(step.size() + 1);
        out.emplace_back(rest.substr(0, rest.find(' ')));
    }
    return out;
}

class GnomeEndToEnd : public testsupport::PortalEndToEnd {
protected:
    // A desktop on us with wev focused in it and the window open, `first`
    // typed and seen: where a run is under way.
    void startTyping(const std::string& first);

    std::optional<Mutter> mutter;
    std::optional<DesktopWev> wev;
};

#define START_DESKTOP(options)                                                                                         \
    do {                                                                                                               \
        std::string why_;                                                                                              \
        mutter = Mutter::Start(options, why_);                                                                         \
        if (!mutter) GTEST_SKIP() << why_;                                                                             \
    } while (0)

Mutter::Options Layout(const char* layout) {
    Mutter::Options options;
    options.layout = layout;
    return options;
}

void GnomeEndToEnd::startTyping(const std::string& first) {
    START_DESKTOP(Layout("us"));
    std::string why;
    wev = mutter->StartWev(why);
    ASSERT_TRUE(wev) << why;
    openWindow(*mutter);
    ASSERT_TRUE(form->VaComm1->Active());
    pty.send(first);
    ASSERT_TRUE(waitFor([&] { return wev->text() == first; })) << wev->log() << mutter->desktopLog();
}

// Every pressed key is released, each exactly once, and no modifier is left
// down. The seat's keyboard appears with the backend's warm-up Shift, whose
// press is lost with it: a release before the first press is that Shift's.
void ExpectNothingHeld(const std::vector<WevEvent>& events) {
    std::map<unsigned, int> down;
    std::uint32_t depressed = 0;
    bool pressed = false;
    for (const WevEvent& e : events) {
        if (e.kind == WevEvent::Kind::Key && (pressed = pressed || e.key.pressed)) {
            down[e.key.code] += e.key.pressed ? 1 : -1;
            EXPECT_GE(down[e.key.code], 0) << "key " << e.key.code << " released while up";
            EXPECT_LE(down[e.key.code], 1) << "key " << e.key.code << " pressed twice";
        }
        if (e.kind == WevEvent::Kind::Modifiers) depressed = e.modifiers.depressed;
    }
    for (const auto& [code, n] : down) EXPECT_EQ(n, 0) << "key " << code << " left down";
    EXPECT_EQ(depressed, 0u) << "a modifier left down";
}

TEST_F(GnomeEndToEnd, WevGetsTheTextOnUsAndDe) {
    struct Case {
        const char* layout;
        std::string sent; // Windows-1252, as the device sends it
        std::string seen; // UTF-8
    };
    // The keysyms are those of the keys in the desktop's layout, as on the
    // other backends: on de, z and y swap keys, ä and ß have keys of their
    // own, and '@' sits on AltGr+Q: AltGr is never pressed, so its key types
    // a plain q. us has no ä: it is not sent. Capitals and '!' are shifted by
    // the desktop itself.
    const Case cases[] = {
        {"us", "4006381333931 Quilbe zY@\xE4!\r", "4006381333931 Quilbe zY@!\r"},
        {"de", "Zy1@\xE4\xDF#!\xC4", "Zy1q\xC3\xA4\xC3\x9F#!\xC3\x84"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        form.reset();
        wev.reset();
        START_DESKTOP(Layout(c.layout));
        std::string why;
        wev = mutter->StartWev(why);
        ASSERT_TRUE(wev) << why;
        openWindow(*mutter);
        ASSERT_TRUE(form->VaComm1->Active()) << (reports.empty() ? "" : reports.front()) << "\n"
                                             << mutter->desktopLog();
        ASSERT_TRUE(reports.empty()) << reports.front();

        pty.send(c.sent);
        EXPECT_TRUE(waitFor([&] { return wev->text() == c.seen; })) << "seen: " << wev->text() << "\n"
                                                                    << wev->log() << mutter->desktopLog();
        QTest::mouseClick(Q(form->Stop), Qt::LeftButton);
        EXPECT_TRUE(waitFor([&] { return !wev->keys().empty() && !wev->keys().back().pressed; }));
        ExpectNothingHeld(wev->events());
        EXPECT_TRUE(reports.empty()) << reports.front();
        EXPECT_EQ(mutter->log().find("No keycode found"), std::string::npos) << "a key the layout lacks was sent";
    }
}

// One session a run: asked for at Start, closed at Stop, a new one at the
// next Start, which types again.
TEST_F(GnomeEndToEnd, EachRunHasItsOwnSessionClosedAtStop) {
    startTyping("ab");
    if (IsSkipped() || HasFatalFailure()) return;

    QTest::mouseClick(Q(form->Stop), Qt::LeftButton);
    EXPECT_FALSE(form->VaComm1->Active());
    ASSERT_TRUE(waitFor([&] { return Sessions(mutter->desktopLog(), "Close").size() == 1; }, 5000))
        << mutter->desktopLog();
    EXPECT_EQ(Sessions(mutter->desktopLog(), "Close"), Sessions(mutter->desktopLog(), "CreateSession"));

    QTest::mouseClick(Q(form->Start), Qt::LeftButton);
    ASSERT_TRUE(form->VaComm1->Active());
    pty.send("c");
    EXPECT_TRUE(waitFor([&] { return wev->text() == "abc"; })) << wev->log() << mutter->desktopLog();
    const std::vector<std::string> created = Sessions(mutter->desktopLog(), "CreateSession");
    ASSERT_EQ(created.size(), 2u) << mutter->desktopLog();
    EXPECT_NE(created[0], created[1]);

    form.reset(); // closing the window ends the run too
    EXPECT_TRUE(waitFor([&] { return Sessions(mutter->desktopLog(), "Close").size() == 2; }, 5000))
        << mutter->desktopLog();
    EXPECT_TRUE(reports.empty()) << reports.front();
}

// The user says no: one report, the port stays closed, and nothing is typed.
TEST_F(GnomeEndToEnd, ARefusalIsReportedAndTheRunDoesNotStart) {
    Mutter::Options options = Layout("us");
    options.refuse = true;
    START_DESKTOP(options);
    openWindow(*mutter);
    ASSERT_TRUE(waitFor([&] { return !reports.empty(); }, 10000)) << mutter->desktopLog() << mutter->portalLog();
    QTest::qWait(200);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("Der Desktop hat die Fernsteuerung der Tastatur nicht erlaubt", 0), 0u) << reports[0];
    EXPECT_FALSE(form->VaComm1->Active());
    EXPECT_TRUE(Q(form->Start)->isEnabled());
    EXPECT_NE(mutter->desktopLog().find(" refused"), std::string::npos) << mutter->desktopLog();
}

// The desktop ends the session while the port is open (the user stopped
// sharing in the shell): reported once, and the next text types nothing.
TEST_F(GnomeEndToEnd, TheDesktopEndingTheSessionIsReportedOnce) {
    startTyping("a");
    if (IsSkipped() || HasFatalFailure()) return;

    ASSERT_TRUE(mutter->endSessions());
    ASSERT_TRUE(waitFor([&] { return mutter->desktopLog().find("Ending every session") != std::string::npos; }));
    pty.send("bc");
    EXPECT_TRUE(waitFor([&] { return !reports.empty(); }, 10000));
    QTest::qWait(500);
    pty.send("d");
    QTest::qWait(500);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("Der Desktop hat die Fernsteuerung der Tastatur beendet", 0), 0u) << reports[0];
    EXPECT_EQ(wev->text(), "a");
}

// The user takes time at the desktop's dialog and the window stays alive
// meanwhile: Stop during the wait abandons it without a report.
TEST_F(GnomeEndToEnd, StopWhileTheDesktopAsksAbandonsTheStart) {
    Mutter::Options options = Layout("us");
    options.startDelay = 4s;
    START_DESKTOP(options);
    bool stopped = false;
    QTimer::singleShot(800, [&] {
        if (form) QTest::mouseClick(Q(form->Stop), Qt::LeftButton);
        stopped = true;
    });
    const auto started = std::chrono::steady_clock::now();
    openWindow(*mutter);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(stopped);
    EXPECT_LT(waited, 3s) << "the Start waited for the desktop's answer";
    EXPECT_FALSE(form->VaComm1->Active());
    QTest::qWait(300);
    EXPECT_TRUE(reports.empty()) << reports.front();
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    std::string& skipReason = testsupport::PortalEndToEnd::skipReason;
    if (testing::GTEST_FLAG(list_tests))
        skipReason = "listing only";
    else if (const std::string missing = testsupport::MissingTool({"mutter", "wev", "/usr/libexec/xdg-desktop-portal"});
             !missing.empty())
        skipReason = missing + " is not installed";
    // The window is not what is tested here; it stays off every display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int result = 0;
    {
        QApplication app(argc, argv);
        vcl::TApplication application;
        application.SetTitle("Quilbe in Arbeit");
        result = RUN_ALL_TESTS();
    }
    return result;
}
