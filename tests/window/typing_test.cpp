// SPDX-License-Identifier: MIT
// The typing routine against a pseudo-terminal with a recording keyboard.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <random>

#include "WindowFixture.h"
#include "platform/vcl/qt/Widgets.h"

using vcl::qt::Q;

namespace {

using keys::KeyDir;
using keys::kShift;

class TypingTest : public WindowTest {
protected:
    testsupport::Pty& run(const char* delay = "0") {
        testsupport::Pty& pty = device(1);
        Q(form->Edit2)->setText(delay);
        click(form->Start);
        EXPECT_TRUE(form->VaComm1->Active());
        return pty;
    }
    bool waitTyped(std::size_t n, int ms = 10000) {
        return QTest::qWaitFor([&] { return keyboard && keyboard->typed().size() >= n; }, ms);
    }
    // Every key pressed is released, and Shift is up at the end.
    void expectNothingHeld() {
        std::map<keys::Key, bool> down;
        for (const keys::KeyEvent& e : keyboard->log) down[e.key] = e.dir == KeyDir::Press;
        for (const auto& [k, isDown] : down) EXPECT_FALSE(isDown) << "key " << k << " held";
    }
};

TEST_F(TypingTest, ABurstOfAThousandBytesIsTypedInOrder) {
    testsupport::Pty& pty = run();
    std::mt19937 random(7);
    const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string text;
    for (int i = 0; i < 1000; ++i) text.push_back(alphabet[random() % alphabet.size()]);
    pty.send(text);
    ASSERT_TRUE(waitTyped(1000));
    EXPECT_EQ(keyboard->typed(), text);
    EXPECT_EQ(Q(form->Edit1)->text(), "") << "the recording keyboard types nowhere";
    ASSERT_TRUE(QTest::qWaitFor([&] { return keyboard->log.back() == keys::kShiftRelease; }, 2000));
    expectNothingHeld();
}

TEST_F(TypingTest, EveryByteReadIsTypedWhateverCountSays) {
    testsupport::Pty& pty = run();
    pty.send("abcde");
    // Wait without processing messages, so the component's own notification
    // stays queued; a notification that counted only one byte still types all.
    int waiting = 0;
    for (int i = 0; i < 2000 && waiting < 5; ++i) {
        ASSERT_EQ(ioctl(pty.slave(), FIONREAD, &waiting), 0);
        if (waiting < 5) usleep(1000);
    }
    ASSERT_EQ(waiting, 5);
    form->VaComm1Data(form->VaComm1.get(), 1);
    EXPECT_EQ(keyboard->typed(), "abcde");
    EXPECT_EQ(keyboard->log.back(), keys::kShiftRelease);
}

TEST_F(TypingTest, ANotificationWithNothingToTypeOnlyReleasesShift) {
    run();
    form->VaComm1Data(form->VaComm1.get(), 0);
    ASSERT_NE(keyboard, nullptr);
    EXPECT_EQ(keyboard->log, std::vector<keys::KeyEvent>{keys::kShiftRelease});
}

TEST_F(TypingTest, CharactersWithoutAKeySendOnlyTheShiftRelease) {
    testsupport::Pty& pty = run();
    pty.send(std::string("A\xA4@", 3));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto& log = keyboard->log;
            return std::find(log.begin(), log.end(), keys::KeyEvent{0x51, KeyDir::Release}) != log.end() &&
                   log.back() == keys::kShiftRelease;
        },
        3000));
    const std::vector<keys::KeyEvent> expected{
        {kShift, KeyDir::Release}, {kShift, KeyDir::Press},   {'A', KeyDir::Press},
        {'A', KeyDir::Release},    {kShift, KeyDir::Release}, {kShift, KeyDir::Release},
        {0x51, KeyDir::Press},     {0x51, KeyDir::Release},   {kShift, KeyDir::Release}};
    // The three bytes may come in one notification or several; drop the extra
    // end-of-notification releases to compare the character events.
    std::vector<keys::KeyEvent> got = keyboard->log;
    std::vector<keys::KeyEvent> want = expected;
    auto squeeze = [](std::vector<keys::KeyEvent>& v) {
        std::vector<keys::KeyEvent> out;
        for (const auto& e : v)
            if (!(e == keys::kShiftRelease && !out.empty() && out.back() == keys::kShiftRelease)) out.push_back(e);
        v = out;
    };
    squeeze(got);
    squeeze(want);
    EXPECT_EQ(got, want);
}

// A key the user types during the pause must not come out shifted, and a kill
// in the pause must not leave Shift down: Shift goes up right after its key.
TEST_F(TypingTest, NothingIsHeldThroughThePauseAfterACapital) {
    testsupport::Pty& pty = run("30");
    pty.send("AbC1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return keyboard != nullptr; }, 3000));
    std::vector<std::string> heldAtPause;
    keyboard->onSend = [&] {
        // Called before the events go out: the log is what stood through the pause.
        std::map<keys::Key, bool> down;
        for (const keys::KeyEvent& e : keyboard->log) down[e.key] = e.dir == KeyDir::Press;
        for (const auto& [k, isDown] : down)
            if (isDown) heldAtPause.push_back(k == kShift ? "Shift" : std::string(1, static_cast<char>(k)));
    };
    ASSERT_TRUE(waitTyped(4));
    ASSERT_TRUE(QTest::qWaitFor([&] { return keyboard->log.back() == keys::kShiftRelease; }, 2000));
    EXPECT_EQ(keyboard->typed(), "AbC1");
    EXPECT_TRUE(heldAtPause.empty()) << heldAtPause.front() << " held through a pause";
}

// A fresh virtual keyboard is waited for like the pause: no key goes out
// before it is ready, and the window keeps working meanwhile.
TEST_F(TypingTest, AKeyboardNotYetReadyIsWaitedForWhileMessagesAreProcessed) {
    testsupport::Pty& pty = run("0");
    ASSERT_NE(keyboard, nullptr);
    keyboard->settle = std::chrono::milliseconds(300);
    // A message posted when the wait starts must be handled before the first key.
    bool handledWhileWaiting = false;
    keyboard->onFirstWait = [&] {
        QMetaObject::invokeMethod(
            Q(form.get()), [&] { handledWhileWaiting = keyboard->log.empty(); }, Qt::QueuedConnection);
    };
    pty.send("ab");
    ASSERT_TRUE(waitTyped(2));
    EXPECT_EQ(keyboard->typed(), "ab");
    EXPECT_EQ(keyboard->sentEarly, 0);
    EXPECT_TRUE(handledWhileWaiting);
}

TEST_F(TypingTest, ADelayTextThatIsNoIntegerReportsAndLeavesTheBytesWaiting) {
    testsupport::Pty& pty = run("abc");
    pty.send("xy");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.empty(); }, 3000));
    EXPECT_EQ(boxes[0].kind, vcl::MessageKind::Error);
    EXPECT_EQ(boxes[0].caption, "Quilbe in Arbeit");
    EXPECT_EQ(boxes[0].text, "'abc' ist kein gültiger Integerwert.");
    EXPECT_TRUE(keyboard == nullptr || keyboard->log.empty());

    pty.send("z"); // a further arrival: the same report again
    ASSERT_TRUE(QTest::qWaitFor([&] { return boxes.size() >= 2; }, 3000));
    EXPECT_EQ(boxes[1].text, boxes[0].text);

    Q(form->Edit2)->setText("0");
    pty.send("w");
    ASSERT_TRUE(waitTyped(4));
    EXPECT_EQ(keyboard->typed(), "xyzw");
}

TEST_F(TypingTest, StopDuringTypingTypesTheRestAlreadyReadAndNothingMore) {
    testsupport::Pty& pty = run("20");
    bool stopped = false;
    pty.send("abcdef");
    ASSERT_TRUE(QTest::qWaitFor([&] { return keyboard != nullptr; }, 3000));
    keyboard->onSend = [&] {
        if (!stopped && keyboard->typed().size() == 2) {
            stopped = true;
            click(form->Stop);
            pty.send("gh"); // still waiting at Stop, or arriving after: never typed
        }
    };
    ASSERT_TRUE(waitTyped(6));
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(form->VaComm1->Active());
    QTest::qWait(200);
    EXPECT_EQ(keyboard->typed(), "abcdef");
    EXPECT_EQ(keyboard->log.back(), keys::kShiftRelease);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(TypingTest, StartAgainDuringTypingTypesTheNewRunInsideThePause) {
    testsupport::Pty& pty = run("20");
    bool restarted = false;
    pty.send("abcdef");
    ASSERT_TRUE(QTest::qWaitFor([&] { return keyboard != nullptr; }, 3000));
    keyboard->onSend = [&] {
        if (!restarted && keyboard->typed().size() == 2) {
            restarted = true;
            click(form->Stop);
            click(form->Start);
            ASSERT_TRUE(form->VaComm1->Active());
            pty.send("XY");
        }
    };
    ASSERT_TRUE(waitTyped(8));
    const std::string typed = keyboard->typed();
    EXPECT_EQ(typed.size(), 8u) << typed;
    // The new run's characters come inside the old text, before its end.
    EXPECT_EQ(typed.substr(0, 2), "ab");
    EXPECT_NE(typed.find("XY"), std::string::npos) << typed;
    EXPECT_LT(typed.find("XY"), typed.find('f')) << typed;
    std::string old = typed;
    old.erase(old.find("XY"), 2);
    EXPECT_EQ(old, "abcdef");
    click(form->Stop);
}

TEST_F(TypingTest, ClosingTheWindowDuringTypingTypesTheRestThenEnds) {
    testsupport::Pty& pty = run("10");
    bool closed = false;
    pty.send("abcdef");
    ASSERT_TRUE(QTest::qWaitFor([&] { return keyboard != nullptr; }, 3000));
    keyboard->onSend = [&] {
        if (!closed && keyboard->typed().size() == 2) {
            closed = true;
            Q(form.get())->close();
        }
    };
    ASSERT_TRUE(waitTyped(6));
    EXPECT_EQ(keyboard->typed(), "abcdef");
    EXPECT_TRUE(vcl::Application->Terminated());
}

TEST_F(TypingTest, AnUnpluggedAdapterIsReportedOnceAsideAndTypingResumesWhenItReturns) {
    // The adapter's name is a link that the test points at a new pty when the
    // "same adapter" comes back.
    const testsupport::ScratchDir scratch("quilbe-unplug");
    const std::filesystem::path& dir = scratch.path();
    const std::filesystem::path link = dir / "ttyUSB0";
    auto pointLinkAt = [&](const std::string& target) {
        const auto fresh = dir / "fresh";
        std::filesystem::create_symlink(target, fresh);
        std::filesystem::rename(fresh, link);
    };
    auto plugIn = [&] {
        auto pty = std::make_unique<testsupport::Pty>();
        pointLinkAt(pty->path());
        return pty;
    };
    auto adapter = plugIn();
    devices[1] = link.string();
    click(form->Start);
    ASSERT_TRUE(form->VaComm1->Active());
    adapter->send("ab");
    ASSERT_TRUE(waitTyped(2));

    adapter.reset(); // unplugged
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reportsAside().empty(); }, 5000));
    QMessageBox* report = reportsAside().front();
    EXPECT_EQ(report->windowTitle(), "Quilbe in Arbeit");
    EXPECT_EQ(report->icon(), QMessageBox::Critical);
    EXPECT_EQ(report->text().replace(QLatin1Char('\n'), QLatin1Char(' ')),
              "Die Verbindung zu Com1 ist unterbrochen (Gerät entfernt?). Quilbe "
              "empfängt wieder, sobald das Gerät zurück ist; Stop beendet das Warten.");
    EXPECT_TRUE(boxes.empty()) << "nothing modal";
    EXPECT_FALSE(report->isModal());
    EXPECT_TRUE(form->VaComm1->Active()) << "still running, waiting for the adapter";
    EXPECT_FALSE(Q(form->Start)->isEnabled());

    // It comes and goes and comes again while the report is open: still one.
    for (const char* text : {"cd", "ef"}) {
        adapter = plugIn();
        ASSERT_TRUE(QTest::qWaitFor([&] { return form->VaComm1->DeviceName() == link.string(); }, 5000));
        QTest::qWait(100);
        adapter->send(text);
        ASSERT_TRUE(waitTyped(keyboard->typed().size() + 2));
        adapter.reset();
        QTest::qWait(300);
        EXPECT_EQ(reportsAside().size(), 1u) << "after losing it before " << text;
    }
    EXPECT_EQ(keyboard->typed(), "abcdef");

    // Stop works while the report is open, and leaves it to the user.
    click(form->Stop);
    EXPECT_FALSE(form->VaComm1->Active());
    EXPECT_EQ(reportsAside().size(), 1u);

    // Once closed, the next loss is reported anew.
    click(report->button(QMessageBox::Ok));
    ASSERT_TRUE(QTest::qWaitFor([&] { return reportsAside().empty(); }, 2000));
    adapter = plugIn();
    click(form->Start);
    ASSERT_TRUE(form->VaComm1->Active());
    adapter.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return reportsAside().size() == 1; }, 5000));
    click(form->Stop);
    reportsAside().front()->close();
}

class BrokenKeyboardTest : public TypingTest {
protected:
    void SetUp() override {
        TypingTest::SetUp();
        form.reset();
        TForm1::Services s = services();
        s.keyboard = [](const keys::KeepWaiting&) -> std::unique_ptr<keys::Keyboard> {
            throw keys::KeyboardError(keys::KeyboardError::Kind::NoXTest, "no XTest");
        };
        form = std::make_unique<TForm1>(std::move(s));
        activate(form.get());
    }
};

TEST_F(BrokenKeyboardTest, StartWorksAndTheFirstNotificationReportsTheMissingBackend) {
    testsupport::Pty& pty = run();
    EXPECT_TRUE(boxes.empty());
    pty.send("ab");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.empty(); }, 3000));
    EXPECT_EQ(boxes[0].kind, vcl::MessageKind::Error);
    EXPECT_EQ(boxes[0].text, "Der X-Server bietet keine XTest-Erweiterung, es können keine Tasten gesendet werden.");
    EXPECT_TRUE(form->VaComm1->Active());
    click(form->Stop);
}

} // namespace
