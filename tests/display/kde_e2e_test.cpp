// SPDX-License-Identifier: MIT
// End to end on a headless KDE Plasma (tests/support/Kwin.h): the real main
// window and serial component, COM 1 a pseudo-terminal, typing through the
// remote-desktop portal (the real frontend, KDE's backend, kwin) into wev, on
// the us and de layouts; Stop and Start again; a portal that goes away while
// the port is open, and a desktop without one. The window itself is
// offscreen: the keyboard path is what is under test.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "DesktopWev.h"
#include "Kwin.h"
#include "PortalEndToEnd.h"
#include "platform/vcl/qt/Widgets.h"

using vcl::qt::Q;

namespace {

using namespace std::chrono_literals;
using testsupport::DesktopWev;
using testsupport::Kwin;
using testsupport::WevEvent;

class KdeEndToEnd : public testsupport::PortalEndToEnd {
protected:
    // A desktop on `layout` with wev focused in it; false (the test skips
    // or fails) when either cannot be had.
    bool startDesktop(const char* layout, bool portal = true) {
        Kwin::Options options;
        options.layout = layout;
        options.portal = portal;
        std::string why;
        kwin = Kwin::Start(options, why);
        if (!kwin) {
            // The first desktop of the run started, so this one should too.
            ADD_FAILURE() << "the KDE desktop did not start: " << why;
            return false;
        }
        wev = DesktopWev::Start(kwin->environment(), {}, why);
        EXPECT_TRUE(wev) << why << "\n" << kwin->log();
        return wev.has_value();
    }

    // wev's events, each once although kwin made it bind several keyboards.
    std::vector<WevEvent> events() const { return testsupport::FirstKeyboardEvents(wev->log()); }
    std::string text() const { return testsupport::PressedText(events()); }
    std::string trace() const { return "seen: " + text() + "\n" + wev->log() + kwin->log(); }

    std::optional<Kwin> kwin;
    std::optional<DesktopWev> wev;
};

// Every pressed key is released, each exactly once, and no modifier is left
// down, the warm-up Shift included.
bool NothingHeld(const std::vector<WevEvent>& events) {
    std::map<unsigned, int> down;
    std::uint32_t depressed = 0;
    for (const WevEvent& e : events) {
        if (e.kind == WevEvent::Kind::Key) {
            const int n = down[e.key.code] += e.key.pressed ? 1 : -1;
            if (n < 0 || n > 1) return false;
        }
        if (e.kind == WevEvent::Kind::Modifiers) depressed = e.modifiers.depressed;
    }
    return depressed == 0 && std::all_of(down.begin(), down.end(), [](const auto& d) { return d.second == 0; });
}

TEST_F(KdeEndToEnd, WevGetsTheTextOnUsAndDe) {
    struct Case {
        const char* layout;
        std::string sent; // Windows-1252, as the device sends it
        std::string seen; // UTF-8
    };
    // The keysyms are those of the keys in the desktop's layout: on de, z and
    // y swap keys, ä and ü have keys of their own, and '@' and '€' sit on
    // AltGr+Q and AltGr+E: AltGr is never pressed, so their keys type a plain
    // q and e. us has no ä: it is not sent. KDE's backend maps keysyms with a
    // default us keymap until it has the seat's: the first key (Z on de)
    // shows that the warm-up came first. Capitals and '!' are shifted by the
    // desktop itself.
    const Case cases[] = {
        {"us", "4006381333931 Quilbe zY@\xE4!\r", "4006381333931 Quilbe zY@!\r"},
        {"de", "Zy1@\xE4\xFC\x80#!\xC4",
         "Zy1q\xC3\xA4\xC3\xBC"
         "e#!\xC3\x84"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        form.reset();
        if (!startDesktop(c.layout)) return;
        openWindow(*kwin);
        ASSERT_TRUE(form->VaComm1->Active()) << (reports.empty() ? "" : reports.front()) << "\n" << kwin->log();
        ASSERT_TRUE(reports.empty()) << reports.front();

        pty.send(c.sent);
        EXPECT_TRUE(waitFor([&] { return text() == c.seen; })) << trace();
        QTest::mouseClick(Q(form->Stop), Qt::LeftButton);
        EXPECT_TRUE(waitFor([&] { return NothingHeld(events()); })) << trace();
        EXPECT_TRUE(reports.empty()) << reports.front();
    }
}

// The session is the run's: Stop gives it back, and the next Start asks for
// a new one that types as the first did.
TEST_F(KdeEndToEnd, StopAndStartAgainTypeAgain) {
    if (!startDesktop("de")) return;
    openWindow(*kwin);
    ASSERT_TRUE(form->VaComm1->Active()) << (reports.empty() ? "" : reports.front());
    pty.send("zy");
    ASSERT_TRUE(waitFor([&] { return text() == "zy"; })) << trace();
    for (const char* more : {"\xE4", "Y@"}) {
        QTest::mouseClick(Q(form->Stop), Qt::LeftButton);
        ASSERT_FALSE(form->VaComm1->Active());
        QTest::mouseClick(Q(form->Start), Qt::LeftButton);
        ASSERT_TRUE(form->VaComm1->Active()) << (reports.empty() ? "" : reports.front());
        const std::string before = text();
        pty.send(more);
        const std::string expected = before + (std::string(more) == "\xE4" ? "\xC3\xA4" : "Yq");
        EXPECT_TRUE(waitFor([&] { return text() == expected; })) << trace();
    }
    QTest::mouseClick(Q(form->Stop), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return NothingHeld(events()); })) << trace();
    EXPECT_TRUE(reports.empty()) << reports.front();
}

// The portal going away while the port is open (a crash, a logout): one
// report, nothing typed into the void, Stop works, and Start says that there
// is no portal now.
TEST_F(KdeEndToEnd, APortalThatGoesAwayIsReportedOnce) {
    if (!startDesktop("us")) return;
    openWindow(*kwin);
    ASSERT_TRUE(form->VaComm1->Active()) << (reports.empty() ? "" : reports.front());
    pty.send("a");
    ASSERT_TRUE(waitFor([&] { return text() == "a"; })) << trace();

    kwin->stopPortals();
    pty.send("bcdefgh");
    EXPECT_TRUE(waitFor([&] { return !reports.empty(); })) << trace();
    QTest::qWait(500);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("Der Desktop hat die Fernsteuerung der Tastatur beendet", 0), 0u) << reports[0];
    EXPECT_EQ(text(), "a");
    // The run ended as a failed open leaves it.
    EXPECT_FALSE(form->VaComm1->Active());
    EXPECT_TRUE(Q(form->Start)->isEnabled());
    EXPECT_TRUE(waitFor([&] { return NothingHeld(events()); })) << trace();
    reports.clear();
    QTest::mouseClick(Q(form->Start), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return !reports.empty(); }, 10000));
    EXPECT_FALSE(form->VaComm1->Active());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("Der Desktop bietet keine Fernsteuerung der Tastatur", 0), 0u) << reports[0];
}

// KDE's backend alone going away: the frontend still takes the keys and drops
// them, but the backend's name leaves the bus, and that ends the grant.
TEST_F(KdeEndToEnd, TheBackendGoingAwayEndsTheGrantWithOneReport) {
    if (!startDesktop("us")) return;
    openWindow(*kwin);
    ASSERT_TRUE(form->VaComm1->Active()) << (reports.empty() ? "" : reports.front());
    pty.send("a");
    ASSERT_TRUE(waitFor([&] { return text() == "a"; })) << trace();

    kwin->stopBackend();
    pty.send("bcdefgh");
    EXPECT_TRUE(waitFor([&] { return !reports.empty(); })) << trace();
    QTest::qWait(500);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("Der Desktop hat die Fernsteuerung der Tastatur beendet", 0), 0u) << reports[0];
    EXPECT_FALSE(form->VaComm1->Active());
    EXPECT_TRUE(Q(form->Start)->isEnabled());
}

// A KDE session without the portal: Start says so at once, and the run does
// not start.
TEST_F(KdeEndToEnd, ADesktopWithoutThePortalIsReportedAtStart) {
    if (!startDesktop("us", false)) return;
    openWindow(*kwin);
    EXPECT_TRUE(waitFor([&] { return !reports.empty(); }, 10000));
    EXPECT_FALSE(form->VaComm1->Active());
    pty.send("x");
    QTest::qWait(300);
    EXPECT_EQ(text(), "");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("Der Desktop bietet keine Fernsteuerung der Tastatur", 0), 0u) << reports[0];
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    std::string& skipReason = testsupport::PortalEndToEnd::skipReason;
    if (testing::GTEST_FLAG(list_tests)) {
        skipReason = "listing only";
    } else {
        // One desktop first: where it cannot run, every test skips with why.
        std::string why;
        if (!Kwin::Start({}, why)) skipReason = "the KDE desktop cannot run here: " + why;
    }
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
