// SPDX-License-Identifier: MIT
// A keyboard that the desktop grants for one run (its remote-desktop
// session): asked for at Start before the port opens, given back at Stop once
// the text in hand is typed, a refusal or an ended grant reported once.
#include <QTimer>

#include <memory>
#include <string>

#include "WindowFixture.h"
#include "platform/vcl/qt/Widgets.h"

using vcl::qt::Q;

namespace {

using keys::KeyboardError;

// A keyboard granted per run (the number-th) that records into the test's
// recorder (which outlives it), counts the living ones, and fails once the
// desktop ended it.
class GrantedKeyboard final : public keys::Keyboard {
public:
    GrantedKeyboard(int number, int& alive, testsupport::RecordingKeyboard& recorder, const int& endedGrants)
        : number_(number), alive_(alive), recorder_(recorder), endedGrants_(endedGrants) {
        ++alive_;
    }
    ~GrantedKeyboard() override { --alive_; }
    keys::KeyScan keyScan(unsigned char ch) override { return recorder_.keyScan(ch); }
    void send(std::span<const keys::KeyEvent> events) override {
        if (ended()) throw KeyboardError(KeyboardError::Kind::PortalClosed, "the desktop ended the session");
        recorder_.send(events);
    }
    bool perRun() const override { return true; }
    bool ended() override { return number_ <= endedGrants_; }

private:
    int number_;
    int& alive_;
    testsupport::RecordingKeyboard& recorder_;
    const int& endedGrants_;
};

class GrantedKeyboardTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        form.reset();
        TForm1::Services s = services();
        s.keyboard = [this](const keys::KeepWaiting& keepWaiting) -> std::unique_ptr<keys::Keyboard> {
            ++asked;
            if (answer) answer(keepWaiting);
            return std::make_unique<GrantedKeyboard>(asked, alive, recorder, endedGrants);
        };
        s.keyboardPerRun = true;
        form = std::make_unique<TForm1>(std::move(s));
        activate(form.get());
    }

    std::string typed() const { return recorder.typed(); }

    // What the desktop does before it grants; it may throw instead.
    std::function<void(const keys::KeepWaiting&)> answer;
    int asked = 0;
    int alive = 0;
    testsupport::RecordingKeyboard recorder;
    int endedGrants = 0; // the desktop has ended the grants up to this one
};

TEST_F(GrantedKeyboardTest, EachRunHasItsOwnGrantGivenBackAtStop) {
    testsupport::Pty& pty = device(1);
    for (int runNo = 1; runNo <= 2; ++runNo) {
        click(form->Start);
        ASSERT_TRUE(form->VaComm1->Active());
        EXPECT_EQ(asked, runNo);
        EXPECT_EQ(alive, 1);
        pty.send("ab");
        ASSERT_TRUE(QTest::qWaitFor([&] { return typed() == "ab"; }, 5000)) << typed();
        click(form->Stop);
        EXPECT_EQ(alive, 0) << "run " << runNo;
    }
    EXPECT_TRUE(boxes.empty());
}

// The text in hand is still typed after Stop, as with every keyboard; the
// grant goes once it is done.
TEST_F(GrantedKeyboardTest, StopWhileTypingKeepsTheGrantUntilTheTextIsDone) {
    testsupport::Pty& pty = device(1);
    Q(form->Edit2)->setText("30");
    click(form->Start);
    // The clicks come from inside the pauses, as the user's do.
    int aliveAtStop = -1;
    recorder.onSend = [&] {
        if (recorder.typed().size() != 2) return;
        QTimer::singleShot(0, Q(form.get()), [&] {
            click(form->Stop);
            aliveAtStop = alive;
        });
    };
    pty.send("abcdefgh");
    ASSERT_TRUE(QTest::qWaitFor([&] { return typed() == "abcdefgh"; }, 5000)) << typed();
    EXPECT_EQ(aliveAtStop, 1) << "given back while its text was typed";
    EXPECT_EQ(alive, 0);
    EXPECT_TRUE(boxes.empty());
}

// Stop and Start again while an old text is typed: the grant is kept for the
// new run, not asked for twice.
TEST_F(GrantedKeyboardTest, StartAgainWhileTheOldTextIsTypedKeepsTheGrant) {
    testsupport::Pty& pty = device(1);
    Q(form->Edit2)->setText("30");
    click(form->Start);
    recorder.onSend = [&] {
        if (recorder.typed().size() != 2) return;
        QTimer::singleShot(0, Q(form.get()), [&] {
            click(form->Stop);
            click(form->Start);
        });
    };
    pty.send("abcdefgh");
    ASSERT_TRUE(QTest::qWaitFor([&] { return typed() == "abcdefgh"; }, 5000)) << typed();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(alive, 1);
    EXPECT_TRUE(form->VaComm1->Active());
    pty.send("ij");
    ASSERT_TRUE(QTest::qWaitFor([&] { return typed() == "abcdefghij"; }, 5000)) << typed();
    click(form->Stop);
    EXPECT_EQ(alive, 0);
}

// The desktop ends the grant while a nested run types with it; a Start
// before the outer text is done asks anew instead of keeping the dead
// grant, and the outer text ends quietly.
TEST_F(GrantedKeyboardTest, AStartAfterTheGrantEndedAsksAnewWhileAnOldTextIsTyped) {
    testsupport::Pty& pty = device(1);
    Q(form->Edit2)->setText("30");
    click(form->Start);
    bool restarted = false;
    recorder.onSend = [&] {
        if (recorder.typed().size() != 2 || restarted) return;
        restarted = true;
        // Inside the outer text's pause: Stop, Start (the grant is kept), and
        // the desktop ends it as the new run's data arrives.
        QTimer::singleShot(0, Q(form.get()), [&] {
            click(form->Stop);
            click(form->Start);
            endedGrants = asked;
            pty.send("xy");
        });
    };
    // The report of the ended grant comes while the outer text still types;
    // the user starts again at once.
    onBox = [&] { QTimer::singleShot(0, Q(form.get()), [&] { click(form->Start); }); };
    pty.send("abcdefgh");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.empty(); }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->VaComm1->Active() && asked == 2; }, 5000)) << asked;
    QTest::qWait(500); // the outer text reaches its next key
    onBox = nullptr;
    EXPECT_EQ(boxes.size(), 1u) << boxes.back().text;
    EXPECT_TRUE(form->VaComm1->Active()) << "the new run was ended by the old grant";
    pty.send("ij");
    ASSERT_TRUE(QTest::qWaitFor([&] { return typed().ends_with("ij"); }, 5000)) << typed();
    EXPECT_EQ(alive, 1) << "the ended grant was not given back";
    click(form->Stop);
    EXPECT_EQ(alive, 0);
}

TEST_F(GrantedKeyboardTest, ARefusalIsReportedAndThePortStaysClosed) {
    device(1);
    answer = [](const keys::KeepWaiting&) {
        throw KeyboardError(KeyboardError::Kind::PortalRefused, "the user declined");
    };
    click(form->Start);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, vcl::MessageKind::Warning);
    EXPECT_EQ(boxes[0].text.rfind("Der Desktop hat die Fernsteuerung der Tastatur nicht erlaubt", 0), 0u)
        << boxes[0].text;
    EXPECT_FALSE(form->VaComm1->Active());
    EXPECT_TRUE(Q(form->Start)->isEnabled());
    EXPECT_TRUE(Q(form->GroupBox1)->isEnabled());
}

// Any failure to get the grant fails the Start: with the port closed nothing
// can arrive and ask again from inside a text, where no one could press Stop.
TEST_F(GrantedKeyboardTest, AnyFailureToGetTheGrantFailsTheStart) {
    testsupport::Pty& pty = device(1);
    answer = [](const keys::KeepWaiting&) { throw KeyboardError(KeyboardError::Kind::Io, "no answer"); };
    click(form->Start);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, vcl::MessageKind::Warning);
    EXPECT_FALSE(form->VaComm1->Active());
    EXPECT_TRUE(Q(form->Start)->isEnabled());
    pty.send("abc");
    QTest::qWait(200);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(boxes.size(), 1u);
}

// The window lives while the desktop asks; Stop ends the wait with no report.
TEST_F(GrantedKeyboardTest, StopWhileTheDesktopAsksAbandonsTheStart) {
    device(1);
    bool startDisabledMeanwhile = false;
    answer = [&](const keys::KeepWaiting& keepWaiting) {
        QTimer::singleShot(100, Q(form.get()), [&] { click(form->Stop); });
        startDisabledMeanwhile = !Q(form->Start)->isEnabled();
        while (keepWaiting(-1, 5)) {
        }
        throw KeyboardError(KeyboardError::Kind::Abandoned, "the run ended while the desktop was asking");
    };
    click(form->Start);
    EXPECT_TRUE(startDisabledMeanwhile) << "a second Start while the desktop asks";
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(form->VaComm1->Active());
    EXPECT_TRUE(Q(form->Start)->isEnabled());
}

// Stop handled in the last moment of the question, just before the desktop
// said yes: that grant is given back at once.
TEST_F(GrantedKeyboardTest, AGrantForARunStoppedMeanwhileIsGivenBack) {
    device(1);
    answer = [&](const keys::KeepWaiting& keepWaiting) {
        click(form->Stop);
        EXPECT_FALSE(keepWaiting(-1, 0));
    };
    click(form->Start);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(alive, 0);
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(form->VaComm1->Active());
    EXPECT_TRUE(Q(form->Start)->isEnabled());
}

TEST_F(GrantedKeyboardTest, TheDesktopEndingTheGrantEndsTheRunWithOneReport) {
    testsupport::Pty& pty = device(1);
    Q(form->Edit2)->setText("10");
    click(form->Start);
    pty.send("a");
    ASSERT_TRUE(QTest::qWaitFor([&] { return typed() == "a"; }, 5000));
    endedGrants = asked;
    pty.send("bcdef");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.empty(); }, 5000));
    QTest::qWait(300);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.rfind("Der Desktop hat die Fernsteuerung der Tastatur beendet", 0), 0u) << boxes[0].text;
    EXPECT_FALSE(form->VaComm1->Active());
    EXPECT_TRUE(Q(form->Start)->isEnabled());
    EXPECT_EQ(alive, 0);
    // The next Start asks again.
    click(form->Start);
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(form->VaComm1->Active());
    click(form->Stop);
}

} // namespace
