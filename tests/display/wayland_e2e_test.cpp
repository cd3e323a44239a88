// SPDX-License-Identifier: MIT
// End to end in a real compositor: the real main window and serial component,
// COM 1 a pseudo-terminal, typing through the compositor's virtual keyboard
// into a Wayland client (wev), an X client under XWayland (xev) and the
// window's own landing field, on the us and de layouts. The window itself is
// a native Wayland window of the same headless sway.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "Pty.h"
#include "Sway.h"
#include "keys/KeyEvents.h"
#include "platform/keyboard/wayland/WaylandKeyboard.h"
#include "platform/vcl/qt/Widgets.h"
#include "shell/About.h"
#include "shell/Unit1.h"

using vcl::qt::Q;

namespace {

using namespace std::chrono_literals;
using testsupport::Sway;
using testsupport::Wev;
using testsupport::WevEvent;
using testsupport::Xev;

std::optional<Sway> mainSway; // layout us, XWayland; the window lives here
std::string skipReason;

std::optional<Sway> StartSway(const char* layout, bool xwayland, std::string& why) {
    Sway::Options options;
    options.layout = layout;
    options.xwayland = xwayland;
    return Sway::Start(options, why);
}

// The main sway for us; for another layout a sway of its own, kept in `own`
// (empty, with the reason in `why`, when it cannot start).
const Sway& SwayFor(const char* layout, bool xwayland, std::optional<Sway>& own, std::string& why) {
    if (std::string(layout) == "us") return *mainSway;
    own = StartSway(layout, xwayland, why);
    return own ? *own : *mainSway;
}

class WaylandEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (!mainSway) GTEST_SKIP() << skipReason;
        vcl::Application->SetMessageBoxHook(
            [this](vcl::MessageKind, const std::string&, const std::string& text) { reports.push_back(text); });
    }
    void TearDown() override {
        form.reset();
        if (vcl::Application) vcl::Application->SetMessageBoxHook({});
    }

    // The main window, typing through the virtual keyboard of `target`, or
    // through what `makeKeyboard` makes.
    void openWindow(const Sway& target,
                    std::function<std::unique_ptr<keys::Keyboard>(const keys::KeepWaiting&)> makeKeyboard = {}) {
        TForm1::Services services;
        services.deviceLookup = [this](std::int32_t port) { return port == 1 ? pty.path() : std::string(); };
        const std::string socket = target.socketPath();
        services.keyboard = makeKeyboard ? std::move(makeKeyboard) : [socket](const keys::KeepWaiting&) {
            return keyboard::CreateWaylandKeyboard(socket);
        };
        form = std::make_unique<TForm1>(std::move(services));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(Q(form.get())));
        QTest::mouseClick(Q(form->Start), Qt::LeftButton);
        ASSERT_TRUE(form->VaComm1->Active());
        ASSERT_TRUE(reports.empty()) << reports.front();
    }

    // Waits, processing the window's messages, until `done` holds.
    static bool waitFor(const std::function<bool()>& done, int ms = 15000) { return QTest::qWaitFor(done, ms); }

    testsupport::Pty pty;
    std::vector<std::string> reports;
    std::unique_ptr<TForm1> form;
};

// Every pressed key is released, each exactly once, and Shift is up at the end.
void ExpectNothingHeld(const std::vector<WevEvent>& events) {
    std::map<unsigned, int> down;
    std::uint32_t depressed = 0;
    for (const WevEvent& e : events) {
        if (e.kind == WevEvent::Kind::Key) {
            down[e.key.code] += e.key.pressed ? 1 : -1;
            EXPECT_GE(down[e.key.code], 0) << "key " << e.key.code << " released while up";
            EXPECT_LE(down[e.key.code], 1) << "key " << e.key.code << " pressed twice";
        }
        if (e.kind == WevEvent::Kind::Modifiers) depressed = e.modifiers.depressed;
        if (e.kind == WevEvent::Kind::Enter) {
            EXPECT_TRUE(e.held.empty()) << "a key arrived as held on a focus";
        }
    }
    for (const auto& [code, n] : down) EXPECT_EQ(n, 0) << "key " << code << " left down";
    EXPECT_EQ(depressed, 0u) << "a modifier left down";
}

TEST_F(WaylandEndToEnd, AWaylandClientGetsTheTextOnUsAndDe) {
    struct Case {
        const char* layout;
        std::string sent;
        std::string seen;
    };
    // On de, z and y swap places, ä has a key of its own, and '@' sits on
    // AltGr+Q: AltGr is never pressed, so its key types a plain q; '¤' (0xA4)
    // sits on AltGr+Shift+4 there and types a plain 4. us has no '¤': it
    // sends nothing.
    const Case cases[] = {
        {"us", "4006381333931 Quilbe zY\xA4\r", "4006381333931 Quilbe zY\r"},
        {"de", "Zy1@\xE4\xA4",
         "Zy1q\xC3\xA4"
         "4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        std::string why;
        std::optional<Sway> own;
        const Sway& sway = SwayFor(c.layout, false, own, why);
        ASSERT_TRUE(own || std::string(c.layout) == "us") << why;
        std::optional<Wev> wev = Wev::Start(sway, why);
        ASSERT_TRUE(wev) << why;
        openWindow(sway);
        ASSERT_TRUE(sway.Focus(wev->criteria()));

        pty.send(c.sent);
        const std::size_t keys =
            std::count_if(c.seen.begin(), c.seen.end(), [](char ch) { return (ch & 0xC0) != 0x80; });
        EXPECT_TRUE(waitFor([&] { return wev->text() == c.seen && wev->keys().size() >= 2 * keys; }))
            << "seen: " << wev->text() << "\n"
            << wev->log();
        form.reset(); // the keyboard goes: nothing may stay down
        EXPECT_TRUE(waitFor([&] { return !wev->keys().empty() && !wev->keys().back().pressed; }));
        ExpectNothingHeld(wev->events());
        EXPECT_TRUE(reports.empty());
    }
}

TEST_F(WaylandEndToEnd, AnX11ClientUnderXWaylandGetsTheTextOnUsAndDe) {
    struct Case {
        const char* layout;
        std::string sent;
        std::string seen;
    };
    const Case cases[] = {
        {"us", "4006381333931 Quilbe zY\r", "4006381333931 Quilbe zY\r"},
        {"de", "Zy1@\xE4", "Zy1q\xC3\xA4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        std::string why;
        std::optional<Sway> own;
        const Sway& sway = SwayFor(c.layout, true, own, why);
        ASSERT_TRUE(own || std::string(c.layout) == "us") << why;
        std::optional<Xev> xev = Xev::Start(sway, why);
        ASSERT_TRUE(xev) << why;
        openWindow(sway);
        ASSERT_TRUE(sway.Focus(xev->criteria()));

        pty.send(c.sent);
        EXPECT_TRUE(waitFor([&] { return xev->text() == c.seen; })) << "seen: " << xev->text() << "\n" << xev->log();
        form.reset();
        // Each key pressed and released, Shift up at the end.
        EXPECT_TRUE(waitFor([&] { return !xev->keys().empty() && !xev->keys().back().pressed; }));
        std::map<unsigned, int> down;
        for (const testsupport::XevKey& k : xev->keys()) down[k.keycode] += k.pressed ? 1 : -1;
        for (const auto& [code, n] : down) EXPECT_EQ(n, 0) << "keycode " << code;
        EXPECT_TRUE(reports.empty());
    }
}

// Another program's virtual keyboard (wtype here) leaves the seat with a
// keymap holding only the keys it needed: no character may be lost to it,
// whether it came while typing or pressed the key that started the port.
TEST_F(WaylandEndToEnd, AnotherProgramsKeyboardCostsNoCharacter) {
    if (!testsupport::HaveTool("wtype")) GTEST_SKIP() << "wtype is not installed";
    for (const bool atStart : {false, true}) {
        SCOPED_TRACE(atStart ? "its keymap is the seat's at Start" : "it types while the port is open");
        std::string why;
        std::optional<Sway> sway = StartSway("de", false, why);
        ASSERT_TRUE(sway) << why;
        std::optional<Wev> wev = Wev::Start(*sway, why);
        ASSERT_TRUE(wev) << why;
        std::string expected;
        std::optional<testsupport::Client> other;
        if (atStart) {
            // Its keyboard stays while Start runs, as an on-screen keyboard's would.
            other = sway->Spawn({"wtype", "-k", "F14", "-s", "4000", "-k", "F14"}, testsupport::As::Self, why);
            ASSERT_TRUE(other) << why;
            ASSERT_TRUE(wev->waitKeys(2)) << wev->log();
            openWindow(*sway);
            ASSERT_TRUE(sway->Focus(wev->criteria()));
        } else {
            openWindow(*sway);
            ASSERT_TRUE(sway->Focus(wev->criteria()));
            pty.send("a");
            expected = "a";
            ASSERT_TRUE(waitFor([&] { return wev->text() == expected; })) << wev->log();
            const testsupport::RunResult run = sway->Run({"wtype", "-k", "F14"}, testsupport::As::Self);
            ASSERT_EQ(run.exitCode, 0) << run.output;
        }
        pty.send("yA2\xE4");
        expected += "yA2\xC3\xA4";
        // Pressed, not held at a focus: the seat is ours again before the first key.
        EXPECT_TRUE(waitFor([&] { return wev->text() == expected; })) << "seen: " << wev->text() << "\n" << wev->log();
        form.reset();
        EXPECT_TRUE(reports.empty());
    }
}

// The user holds Alt on another keyboard (wtype's here) while a text is
// typed: sway gives the client each keyboard's own modifiers with its keys,
// so ours arrive bare, and the user's Alt comes back with their next key.
TEST_F(WaylandEndToEnd, AModifierHeldOnAnotherKeyboardDoesNotCombineWithTheTypedKeys) {
    if (!testsupport::HaveTool("wtype")) GTEST_SKIP() << "wtype is not installed";
    std::string why;
    std::optional<Wev> wev = Wev::Start(*mainSway, why);
    ASSERT_TRUE(wev) << why;
    openWindow(*mainSway);
    ASSERT_TRUE(mainSway->Focus(wev->criteria()));
    std::optional<testsupport::Client> other =
        mainSway->Spawn({"wtype", "-M", "alt", "-s", "3000", "-m", "alt"}, testsupport::As::Self, why);
    ASSERT_TRUE(other) << why;
    const auto altSeen = [&] {
        const std::vector<WevEvent> events = wev->events();
        return std::any_of(events.begin(), events.end(), [](const WevEvent& e) {
            return e.kind == WevEvent::Kind::Modifiers && e.modifiers.depressed != 0;
        });
    };
    ASSERT_TRUE(waitFor(altSeen)) << wev->log();

    pty.send("ix");
    ASSERT_TRUE(waitFor([&] { return wev->text() == "ix"; })) << "seen: " << wev->text() << "\n" << wev->log();
    std::uint32_t depressed = 0;
    for (const WevEvent& e : wev->events()) {
        if (e.kind == WevEvent::Kind::Modifiers) depressed = e.modifiers.depressed;
        if (e.kind == WevEvent::Kind::Key && e.key.pressed) {
            EXPECT_EQ(depressed, 0u) << e.key.sym << " arrived with modifiers";
        }
    }
    EXPECT_TRUE(other->running()) << "Alt was let go before the text came";
    form.reset();
    EXPECT_TRUE(reports.empty());
}

// A kiosk: the scanner's keyboard is the seat's only one. A client that
// starts after the keyboard was made, before its first key, gets its keymap
// (wev ends without one).
TEST_F(WaylandEndToEnd, AClientStartedBeforeTheFirstKeyGetsTheKeymap) {
    std::string why;
    std::optional<Sway> sway = StartSway("de", false, why);
    ASSERT_TRUE(sway) << why;
    std::unique_ptr<keys::Keyboard> keyboard = keyboard::CreateWaylandKeyboard(sway->socketPath());
    std::optional<Wev> wev = Wev::Start(*sway, why);
    ASSERT_TRUE(wev) << why;
    const auto hasKeymap = [](const std::vector<WevEvent>& events) {
        return std::any_of(events.begin(), events.end(),
                           [](const WevEvent& e) { return e.kind == WevEvent::Kind::Keymap; });
    };
    EXPECT_TRUE(wev->waitUntil(hasKeymap, 5s)) << wev->log();
    QTest::qWait(300);
    EXPECT_TRUE(::kill(wev->pid(), 0) == 0 && sway->Focus(wev->criteria(), 2s)) << "wev ended:\n" << wev->log();
    EXPECT_TRUE(wev->keys().empty());
}

// At delay 0 the backend floods the compositor; a client that reads at its
// own pace (wev writes ten lines per key) must still get every character.
// The backend is driven as the typing routine drives it, without the window,
// whose pace in this build is too slow to flood anything.
TEST_F(WaylandEndToEnd, ALongTextAtDelayZeroReachesASlowClientComplete) {
    std::string why;
    std::optional<Sway> sway = StartSway("us", false, why);
    ASSERT_TRUE(sway) << why;
    std::optional<Wev> wev = Wev::Start(*sway, why);
    ASSERT_TRUE(wev) << why;
    std::unique_ptr<keys::Keyboard> keyboard = keyboard::CreateWaylandKeyboard(sway->socketPath());
    QTest::qWait(keyboard->msUntilReady());

    static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::mt19937 random(5);
    std::string text(5000, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    for (const char c : text) {
        const auto ch = static_cast<unsigned char>(c);
        const keys::CharEvents events = keys::charEvents(ch, keyboard->keyScan(ch));
        keyboard->send({events.begin(), events.end()});
    }
    keyboard.reset();

    std::size_t seen = 0;
    auto lastChange = std::chrono::steady_clock::now();
    // Done when all came, or nothing more came for five seconds.
    waitFor(
        [&] {
            const std::size_t now = wev->text().size();
            if (now != seen) lastChange = std::chrono::steady_clock::now();
            seen = now;
            return now >= text.size() || std::chrono::steady_clock::now() - lastChange > 5s;
        },
        120000);
    const std::string got = wev->text();
    EXPECT_EQ(got.size(), text.size()) << "wev " << (::kill(wev->pid(), 0) == 0 ? "runs" : "ended");
    EXPECT_TRUE(got == text) << "first difference at "
                             << std::mismatch(got.begin(), got.end(), text.begin(), text.end()).first - got.begin();
}

// The real backend with a hook before each send, so the test can end the
// compositor at an exact point.
class HookedKeyboard final : public keys::Keyboard {
public:
    explicit HookedKeyboard(std::unique_ptr<keys::Keyboard> real) : real_(std::move(real)) {}
    keys::KeyScan keyScan(unsigned char ch) override { return real_->keyScan(ch); }
    void send(std::span<const keys::KeyEvent> events) override {
        if (beforeSend) beforeSend(++sends);
        real_->send(events);
    }
    std::int32_t msUntilReady() const override { return real_->msUntilReady(); }

    int sends = 0;
    std::function<void(int sends)> beforeSend;

private:
    std::unique_ptr<keys::Keyboard> real_;
};

// The compositor ending while a text is typed: one report, and Stop and Start
// go on working.
TEST_F(WaylandEndToEnd, ACompositorThatGoesAwayMidTextIsReportedOnce) {
    std::string why;
    std::optional<Sway> own = StartSway("us", false, why);
    ASSERT_TRUE(own) << why;
    HookedKeyboard* hooked = nullptr;
    const std::string socket = own->socketPath();
    openWindow(*own, [&](const keys::KeepWaiting&) -> std::unique_ptr<keys::Keyboard> {
        auto k = std::make_unique<HookedKeyboard>(keyboard::CreateWaylandKeyboard(socket));
        hooked = k.get();
        return k;
    });
    ASSERT_NE(hooked, nullptr);
    hooked->beforeSend = [&](int sends) {
        if (sends == 3) own.reset(); // ended and waited for
    };

    pty.send("abcdefgh");
    EXPECT_TRUE(waitFor([&] { return !reports.empty(); }));
    QTest::qWait(300);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("Tasten können nicht gesendet werden", 0), 0u) << reports[0];

    QTest::mouseClick(Q(form->Stop), Qt::LeftButton);
    EXPECT_FALSE(form->VaComm1->Active());
    QTest::mouseClick(Q(form->Start), Qt::LeftButton);
    EXPECT_TRUE(form->VaComm1->Active());
    QTest::mouseClick(Q(form->Stop), Qt::LeftButton);
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(WaylandEndToEnd, ItsOwnLandingFieldGetsTheText) {
    openWindow(*mainSway);
    ASSERT_TRUE(mainSway->Focus("[title=\"^Quilbe$\"]"));
    ASSERT_TRUE(
        waitFor([&] { return QApplication::focusWidget() == Q(form->Edit1) && Q(form.get())->isActiveWindow(); }));
    pty.send("4006381333931 Quilbe zY");
    EXPECT_TRUE(waitFor([&] { return Q(form->Edit1)->text() == "4006381333931 Quilbe zY"; }))
        << "landing field: " << Q(form->Edit1)->text().toStdString();
    EXPECT_TRUE(reports.empty());
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests)) {
        skipReason = "listing only";
    } else if (!testsupport::HaveTool("sway") || !testsupport::HaveTool("wev") || !testsupport::HaveTool("xev")) {
        skipReason = "sway, wev or xev is not installed";
    } else {
        mainSway = StartSway("us", true, skipReason);
    }
    if (mainSway) {
        qputenv("WAYLAND_DISPLAY", QByteArray::fromStdString(mainSway->socketPath()));
        qputenv("QT_QPA_PLATFORM", "wayland");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    int result = 0;
    {
        QApplication app(argc, argv);
        vcl::TApplication application;
        application.SetTitle("Quilbe in Arbeit");
        result = RUN_ALL_TESTS();
    }
    mainSway.reset();
    return result;
}
