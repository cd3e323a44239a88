// SPDX-License-Identifier: MIT
// The window over the real portal backend against a stand-in for the portal
// on a bus of its own: a portal that does not answer leaves the window live
// and Stop ends the wait at once; a call still unanswered at the limit ends
// the run with one report; a portal whose backend leaves the bus ends the
// grant instead of losing the keys.
#include <signal.h>

#include <QMetaObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "FakePortal.h"
#include "LogText.h"
#include "WindowFixture.h"
#include "platform/keyboard/portal/PortalKeyboard.h"
#include "platform/vcl/qt/Widgets.h"

using vcl::qt::Q;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kBackend = "org.freedesktop.impl.portal.desktop.quilbetest";
constexpr const char* kEnded = "Der Desktop hat die Fernsteuerung der Tastatur beendet";

long long Ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The longest the message loop went without turning: how long the window
// was frozen.
class Ticker {
public:
    Ticker() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
        timer_.start(20);
    }
    long long longestGapMs() const { return Ms(std::max(longest_, Clock::now() - last_)); }

private:
    QTimer timer_;
    Clock::time_point last_ = Clock::now();
    Clock::duration longest_{};
};

class PortalBusTest : public WindowTest {
protected:
    // The window typing through a stand-in portal started with `args`.
    void openWith(const std::vector<std::string>& args, std::chrono::milliseconds callLimit = 10s) {
        // An ending program waits for no portal.
        if (vcl::Application->Terminated()) GTEST_SKIP() << "an earlier test in this process ended the application";
        std::string why;
        portal = testsupport::FakePortal::Start(args, why);
        if (!portal) GTEST_SKIP() << why;
        form.reset();
        TForm1::Services s = services();
        keyboard::PortalOptions options;
        options.busAddress = portal->busAddress();
        options.waylandDisplay = "quilbe-no-compositor"; // the system's layout
        options.callLimit = callLimit;
        s.keyboard = [options](const keys::KeepWaiting& keepWaiting) {
            keyboard::PortalOptions o = options;
            o.keepWaiting = keepWaiting;
            return keyboard::CreatePortalKeyboard(o);
        };
        s.keyboardPerRun = true;
        form = std::make_unique<TForm1>(std::move(s));
        activate(form.get());
    }

    int count(const std::string& what) const {
        const std::string text = portal->requests();
        int n = 0;
        for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
        return n;
    }

    // Clicks `buttons` as the user would once `cue` shows in the portal's
    // requests: queued to the window, so they are handled whenever the window
    // next turns its message loop (clicked says when).
    class ClickOnCue {
    public:
        ClickOnCue(PortalBusTest& test, std::string cue, std::vector<QWidget*> buttons)
            : watcher_([this, &test, cue = std::move(cue), buttons = std::move(buttons)] {
                  if (!testsupport::PollUntil(
                          [&] { return stop_ || test.portal->requests().find(cue) != std::string::npos; }, 15s) ||
                      stop_)
                      return;
                  at_ = Clock::now();
                  seen_ = true;
                  QMetaObject::invokeMethod(
                      Q(test.form.get()),
                      [&test, buttons] {
                          for (QWidget* b : buttons) click(b);
                          test.clicked = Clock::now();
                          test.openAfterClicks = test.form->VaComm1->Active();
                          if (test.afterClicks) test.afterClicks();
                      },
                      Qt::QueuedConnection);
              }) {}
        ~ClickOnCue() {
            stop_ = true;
            watcher_.join();
        }
        ClickOnCue(const ClickOnCue&) = delete;
        ClickOnCue& operator=(const ClickOnCue&) = delete;
        // When the cue showed; nothing while it has not.
        std::optional<Clock::time_point> at() const { return seen_ ? std::optional(at_) : std::nullopt; }

    private:
        std::atomic<bool> stop_ = false;
        std::atomic<bool> seen_ = false;
        Clock::time_point at_{};
        std::thread watcher_;
    };

    std::optional<testsupport::FakePortal> portal;
    std::optional<Clock::time_point> clicked;
    bool openAfterClicks = false; // the port, once the clicks were handled
    std::function<void()> afterClicks;
};

// A portal that does not answer at Start: the window stays live, Stop ends
// the question at once and leaves no report.
TEST_F(PortalBusTest, StopEndsAStartThatThePortalDoesNotAnswer) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* cue; // in the requests once our call is there
    };
    const Case cases[] = {
        {"a mute portal", {"--mute"}, "unanswered"},
        {"a portal that never answers CreateSession", {"--no-create-reply"}, "CreateSession"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        openWith(c.args);
        if (!portal) return;
        device(1);
        boxes.clear();
        clicked.reset();
        const ClickOnCue stop(*this, c.cue, {Q(form->Stop)});
        const Ticker ticker;
        const auto started = Clock::now();
        click(form->Start);
        const auto startReturned = Clock::now();
        ASSERT_TRUE(QTest::qWaitFor([&] { return clicked.has_value(); }, 30000)) << portal->requests();
        const std::optional<Clock::time_point> cueAt = stop.at();
        ASSERT_TRUE(cueAt);
        std::printf("[ figures  ] %s: Start handled for %lld ms, window frozen at most %lld ms, Stop handled "
                    "%lld ms after the click\n",
                    c.what, Ms(startReturned - started), ticker.longestGapMs(), Ms(*clicked - *cueAt));
        EXPECT_LT(Ms(*clicked - *cueAt), 3000) << "Stop waited for the portal";
        EXPECT_LT(ticker.longestGapMs(), 3000) << "the window froze";
        EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? "" : boxes[0].text);
        EXPECT_FALSE(form->VaComm1->Active());
        EXPECT_TRUE(Q(form->Start)->isEnabled());
        form.reset();
        portal.reset();
    }
}

// The portal stops answering key calls in the middle of a text: Stop frees
// the port at once, and the grant is given back without a report.
TEST_F(PortalBusTest, StopFreesThePortWhileAKeyIsUnanswered) {
    openWith({"--answer-keys", "6"});
    if (!portal) return;
    testsupport::Pty& pty = device(1);
    click(form->Start);
    ASSERT_TRUE(form->VaComm1->Active());
    const Ticker ticker;
    const auto sent = Clock::now();
    const ClickOnCue stop(*this, "unanswered", {Q(form->Stop)});
    pty.send("abcdefgh");
    ASSERT_TRUE(QTest::qWaitFor([&] { return clicked.has_value(); }, 30000)) << portal->requests();
    const std::optional<Clock::time_point> cueAt = stop.at();
    ASSERT_TRUE(cueAt);
    const bool portFree = !openAfterClicks;
    std::printf("[ figures  ] keys unanswered: Stop freed the port %lld ms after the click, window frozen at most "
                "%lld ms\n",
                Ms(*clicked - *cueAt), ticker.longestGapMs());
    EXPECT_TRUE(portFree);
    EXPECT_LT(Ms(*clicked - *cueAt), 3000) << "Stop waited for the portal";
    EXPECT_LT(ticker.longestGapMs(), 3000) << "the window froze";
    // The grant is given back; the user ended the run and hears nothing.
    EXPECT_TRUE(QTest::qWaitFor([&] { return count("Close ") == 1; }, 5000)) << portal->requests();
    EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? "" : boxes[0].text);
    EXPECT_LT(Ms(Clock::now() - sent), 9000) << "the text waited out the call limit";
}

// A text typed while a key's answer is awaited (the run started anew, its
// data arriving at once) goes out between characters, never inside one.
TEST_F(PortalBusTest, ATextTypedWhileAKeyIsAnsweredDoesNotSplitACharacter) {
    openWith({"--key-delay", "50"});
    if (!portal) return;
    testsupport::Pty& pty = device(1);
    click(form->Start);
    ASSERT_TRUE(form->VaComm1->Active());
    afterClicks = [&] { pty.send("xy"); };
    const ClickOnCue restart(*this, "Keysym 97 1", {Q(form->Stop), Q(form->Start)});
    // The old text spends its time waiting for answers: the new one comes
    // while one is awaited.
    pty.send("abcdefgh");
    ASSERT_TRUE(QTest::qWaitFor([&] { return count("Keysym 104 0") == 1 && count("Keysym 121 0") == 1; }, 15000))
        << portal->requests();
    const std::string log = portal->requests();
    EXPECT_LT(log.find("Keysym 120 1"), log.find("Keysym 104 1")) << "the new text did not come inside the old:\n"
                                                                  << log;
    // Each press is followed by its own release.
    std::optional<std::string> pressed;
    for (const std::string_view line : testsupport::CompleteLines(log)) {
        if (!line.starts_with("Keysym ") || line.starts_with("Keysym 65505 ")) continue;
        const std::string key(line.substr(7, line.rfind(' ') - 7));
        if (line.ends_with(" 1")) {
            EXPECT_FALSE(pressed) << "a character split:\n" << log;
            pressed = key;
        } else {
            EXPECT_EQ(pressed, key) << log;
            pressed.reset();
        }
    }
}

// Stop and Start again while a key hangs: both are handled at once; the key
// still unanswered at the call limit ends the new run with one report.
TEST_F(PortalBusTest, AHangingKeyEndsTheRunAtTheCallLimitWithOneReport) {
    openWith({"--answer-keys", "6"}, 1s);
    if (!portal) return;
    testsupport::Pty& pty = device(1);
    click(form->Start);
    ASSERT_TRUE(form->VaComm1->Active());
    const ClickOnCue stopAndStart(*this, "unanswered", {Q(form->Stop), Q(form->Start)});
    pty.send("abcdefgh");
    ASSERT_TRUE(QTest::qWaitFor([&] { return clicked.has_value(); }, 30000)) << portal->requests();
    EXPECT_TRUE(openAfterClicks) << "Start was not handled";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.empty(); }, 10000));
    QTest::qWait(1500);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.rfind(kEnded, 0), 0u) << boxes[0].text;
    EXPECT_FALSE(form->VaComm1->Active());
    EXPECT_TRUE(Q(form->Start)->isEnabled());
}

// The portal's backend, or the frontend itself, leaves the bus: the next key
// ends the run with the report of an ended grant, and no key is lost unseen.
TEST_F(PortalBusTest, APortalThatLeavesTheBusEndsTheGrant) {
    struct Case {
        const char* what;
        int signal;
    };
    for (const Case& c : {Case{"the backend", SIGUSR2}, Case{"the frontend", SIGTERM}}) {
        SCOPED_TRACE(c.what);
        openWith({"--backend", kBackend});
        if (!portal) return;
        testsupport::Pty& pty = device(1);
        boxes.clear();
        Q(form->Edit2)->setText("20");
        click(form->Start);
        ASSERT_TRUE(form->VaComm1->Active());
        pty.send("ab");
        // b released: "ab" has gone out.
        ASSERT_TRUE(QTest::qWaitFor([&] { return count("Keysym 98 0") == 1; }, 5000)) << portal->requests();
        portal->signal(c.signal);
        QTest::qWait(500);
        pty.send("cd");
        EXPECT_TRUE(QTest::qWaitFor([&] { return !boxes.empty(); }, 5000)) << portal->requests();
        QTest::qWait(300);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text.rfind(kEnded, 0), 0u) << boxes[0].text;
        EXPECT_FALSE(form->VaComm1->Active());
        EXPECT_EQ(count(" lost"), 0) << portal->requests();
        form.reset();
        portal.reset();
    }
}

} // namespace
