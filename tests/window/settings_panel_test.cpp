// SPDX-License-Identifier: MIT
// The settings panel through real focus moves and clicks.
#include "WindowFixture.h"
#include "platform/vcl/qt/Widgets.h"

using vcl::qt::Q;

namespace {

// Drives the check boxes and the delay field with mouse and key events, then reads the outcome
// from VaComm1, the marks, the focus and the recorded report boxes. Two effects are kept apart
// throughout: focus entering a box clears the marks of the others in its group and, except for the
// ports, puts its value in force, while a completed click or Space only toggles the box's own
// mark. A click on a box without the focus does both, in that order. The port number follows the
// toggle, not the focus.
class PanelTest : public WindowTest {
protected:
    // In rising order of speed, which the expected vectors rely on: the third entry is 9600.
    std::vector<vcl::TCheckBox*> bauds() const { return {form->bd24, form->bd48, form->bd96, form->bd192}; }
    std::vector<bool> marks(const std::vector<vcl::TCheckBox*>& group) const {
        std::vector<bool> out;
        for (auto* b : group) out.push_back(b->Checked());
        return out;
    }
    // Press on the box, release outside it.
    void pressReleaseOutside(QWidget* w) {
        QTest::mousePress(w, Qt::LeftButton, {}, w->rect().center());
        // The press has already moved the focus; a release outside the button cancels the click,
        // so no toggle follows.
        QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(-20, -20));
    }
    vacomm::TVaBaudrate baud() const { return form->VaComm1->Baudrate(); }
};

TEST_F(PanelTest, ClickingAnUncheckedBoxTakesItsValue) {
    click(form->bd192);
    EXPECT_EQ(marks(bauds()), (std::vector<bool>{false, false, false, true}));
    EXPECT_EQ(baud(), vacomm::br19200);
    EXPECT_EQ(focused(), Q(form->bd192));
}

TEST_F(PanelTest, ClickingTheCheckedBoxClearsItButKeepsItsValue) {
    // bd96 is checked at the start. Entering it leaves its own mark alone, so the toggle turns it
    // off; the second click finds it focused and turns it on again.
    click(form->bd96);
    EXPECT_EQ(marks(bauds()), (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(baud(), vacomm::br9600);
    click(form->bd96);
    EXPECT_EQ(marks(bauds()), (std::vector<bool>{false, false, true, false}));
    EXPECT_EQ(baud(), vacomm::br9600);
}

TEST_F(PanelTest, ClickOrSpaceOnTheFocusedBoxOnlyTogglesItsMark) {
    click(form->bd192);                         // focused and checked, br19200
    form->VaComm1->SetBaudrate(vacomm::br2400); // so a stray enter would show
    click(form->bd192);
    EXPECT_EQ(marks(bauds()), (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(baud(), vacomm::br2400) << "no enter event for the focused box";
    key(Qt::Key_Space);
    EXPECT_EQ(marks(bauds()), (std::vector<bool>{false, false, false, true}));
    EXPECT_EQ(baud(), vacomm::br2400);
}

TEST_F(PanelTest, KeyboardFocusOntoABoxTakesItsValueWithoutCheckingIt) {
    Q(form->Edit2)->setFocus();
    key(Qt::Key_Tab);
    ASSERT_EQ(focused(), Q(form->bd24));
    // The mark of bd96 went when the focus entered bd24, and bd24 gets none before Space.
    EXPECT_EQ(marks(bauds()), (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(baud(), vacomm::br2400);
    key(Qt::Key_Space);
    EXPECT_EQ(marks(bauds()), (std::vector<bool>{true, false, false, false}));
}

TEST_F(PanelTest, APressReleasedOutsideEntersWithoutToggling) {
    pressReleaseOutside(Q(form->bd48));
    EXPECT_EQ(marks(bauds()), (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(baud(), vacomm::br4800);
}

TEST_F(PanelTest, ArrowKeysEnterBoxesToo) {
    click(form->Stop2); // Stop2 checked, sb2
    // An arrow key moves the focus without clicking: Stop2 loses its mark to the enter, and Stop1
    // has its value in force while still unchecked.
    key(Qt::Key_Left);
    EXPECT_EQ(focused(), Q(form->Stop1));
    EXPECT_FALSE(form->Stop2->Checked());
    EXPECT_FALSE(form->Stop1->Checked());
    EXPECT_EQ(form->VaComm1->Stopbits(), vacomm::sb1);
}

TEST_F(PanelTest, EachGroupTakesTheValueOfTheBoxEntered) {
    struct Row {
        // A pointer to member, so the table names boxes without needing a form; it is applied to
        // the fixture's form in the loop.
        vcl::TCheckBox* TForm1::*box;
        std::function<bool(const vacomm::TVaComm&)> inForce;
    };
    // Within a group each row asks for another value than the row before it, so no row can pass on
    // what its predecessor left behind.
    const std::vector<Row> rows{
        {&TForm1::bd24, [](auto& c) { return c.Baudrate() == vacomm::br2400; }},
        {&TForm1::bd48, [](auto& c) { return c.Baudrate() == vacomm::br4800; }},
        {&TForm1::bd192, [](auto& c) { return c.Baudrate() == vacomm::br19200; }},
        {&TForm1::bd96, [](auto& c) { return c.Baudrate() == vacomm::br9600; }},
        {&TForm1::Bit7, [](auto& c) { return c.Databits() == vacomm::db7; }},
        {&TForm1::Bit8, [](auto& c) { return c.Databits() == vacomm::db8; }},
        {&TForm1::Stop2, [](auto& c) { return c.Stopbits() == vacomm::sb2; }},
        {&TForm1::Stop1, [](auto& c) { return c.Stopbits() == vacomm::sb1; }},
        {&TForm1::ParE, [](auto& c) { return c.Parity() == vacomm::paEven; }},
        {&TForm1::ParN, [](auto& c) { return c.Parity() == vacomm::paNone; }},
    };
    for (const Row& r : rows) {
        vcl::TCheckBox* box = (*form).*r.box;
        Q(box)->setFocus(Qt::TabFocusReason);
        EXPECT_TRUE(r.inForce(*form->VaComm1)) << box->Caption();
    }
}

TEST_F(PanelTest, TabThroughTheWholePanelLeavesNoBoxChecked) {
    // Each group ends with the value of the box entered last. The thirteenth Tab lands on bd48,
    // hence 4800 below.
    for (int i = 0; i < 13; ++i) key(Qt::Key_Tab);
    ASSERT_EQ(focused(), Q(form->bd48));
    for (vcl::TCheckBox* b : {form->bd24, form->bd48, form->bd96, form->bd192, form->Port1, form->Port2, form->Bit7,
                              form->Bit8, form->Stop1, form->Stop2, form->ParE, form->ParN})
        EXPECT_FALSE(b->Checked()) << b->Caption();
    const vacomm::TVaComm& c = *form->VaComm1;
    // Passing over the port boxes clears their marks but leaves the number, which changes only on
    // a toggle.
    EXPECT_EQ(c.PortNum(), 1);
    EXPECT_EQ(c.Baudrate(), vacomm::br4800);
    EXPECT_EQ(c.Databits(), vacomm::db8);
    EXPECT_EQ(c.Stopbits(), vacomm::sb2);
    EXPECT_EQ(c.Parity(), vacomm::paNone);
}

TEST_F(PanelTest, ClickingCom2TakesPort2AndAFailingStartNamesIt) {
    click(form->Port2);
    EXPECT_FALSE(form->Port1->Checked());
    EXPECT_TRUE(form->Port2->Checked());
    EXPECT_EQ(form->VaComm1->PortNum(), 2);
    // The form keeps a port number besides the component's, and the two have to agree.
    EXPECT_EQ(TForm1Access::PortNo(*form), 2);
    // This test sets up no device, so opening fails and the report must carry the newly chosen
    // number.
    click(form->Start);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Com2 kann nicht geöffnet werden !!!!");
}

TEST_F(PanelTest, KeyboardFocusOntoCom2ClearsCom1AndKeepsPort1UntilSpace) {
    Q(form->Port1)->setFocus(Qt::TabFocusReason);
    key(Qt::Key_Tab);
    ASSERT_EQ(focused(), Q(form->Port2));
    EXPECT_FALSE(form->Port1->Checked());
    EXPECT_FALSE(form->Port2->Checked());
    EXPECT_EQ(form->VaComm1->PortNum(), 1);
    EXPECT_EQ(TForm1Access::PortNo(*form), 1);
    key(Qt::Key_Space);
    EXPECT_TRUE(form->Port2->Checked());
    EXPECT_EQ(form->VaComm1->PortNum(), 2);
    EXPECT_EQ(TForm1Access::PortNo(*form), 2);
}

TEST_F(PanelTest, ClickingTheCheckedCom1LeavesNeitherCheckedAndPort1InForce) {
    // Port1 is checked at the start, so the click only takes its mark away; no other port is
    // chosen by that.
    click(form->Port1);
    EXPECT_FALSE(form->Port1->Checked());
    EXPECT_FALSE(form->Port2->Checked());
    EXPECT_EQ(form->VaComm1->PortNum(), 1);
    EXPECT_EQ(TForm1Access::PortNo(*form), 1);
}

TEST_F(PanelTest, TheChosenSettingsReachTheLineAndSurviveTheRun) {
    testsupport::Pty& pty = device(1);
    click(form->bd192);
    click(form->Stop2);
    click(form->ParE);
    click(form->Bit7);
    click(form->Start);
    ASSERT_TRUE(form->VaComm1->Active());
    // Read from the terminal side, so this shows what was really applied to the line. A Linux pty
    // keeps eight data bits and no parity whatever is asked, so those two are compared on the
    // component after Stop.
    const termios t = pty.slaveTermios();
    EXPECT_EQ(cfgetispeed(&t), B19200);
    EXPECT_TRUE(t.c_cflag & CSTOPB);

    // Disabled while running: clicks change nothing.
    click(form->bd24);
    click(form->Port2);
    EXPECT_EQ(form->VaComm1->Baudrate(), vacomm::br19200);
    EXPECT_FALSE(form->bd24->Checked());
    click(form->Stop);
    EXPECT_EQ(form->VaComm1->Baudrate(), vacomm::br19200);
    EXPECT_EQ(form->VaComm1->Stopbits(), vacomm::sb2);
    EXPECT_EQ(form->VaComm1->Parity(), vacomm::paEven);
    EXPECT_EQ(form->VaComm1->Databits(), vacomm::db7);
    EXPECT_EQ(form->VaComm1->PortNum(), 1);
    for (vcl::TCheckBox* b : {form->bd192, form->Stop2, form->ParE, form->Bit7, form->Port1})
        EXPECT_TRUE(b->Checked()) << b->Caption();
}

// text is typed into the field, after is what it holds once the focus has left, and reported tells
// whether a box comes up.
struct DelayRow {
    const char* text;
    const char* after;
    bool reported;
};

class DelayFieldTest : public WindowTest, public testing::WithParamInterface<DelayRow> {};

TEST_P(DelayFieldTest, IsTidiedWhenTheFocusLeavesIt) {
    const DelayRow& row = GetParam();
    Q(form->Edit2)->setFocus(Qt::TabFocusReason);
    Q(form->Edit2)->setText(QString::fromUtf8(row.text));
    key(Qt::Key_Tab);
    EXPECT_EQ(Q(form->Edit2)->text().toStdString(), row.after);
    // Must hold before boxes[0] is read below.
    ASSERT_EQ(boxes.size(), row.reported ? 1u : 0u);
    if (row.reported) {
        EXPECT_EQ(boxes[0].text, std::string("'") + row.text + "' ist kein gültiger Integerwert.");
    }
}

// An empty field and numbers above 500 become 0 without a report. The limit holds for hexadecimal
// too: $1F4 is 256 + 240 + 4 = 500 and stays, $1F5 is 501 and becomes 0. Negative numbers and
// leading blanks are accepted as typed. A trailing blank, a comma, letters or blanks alone are
// reported, and the text stays for the user to correct.
INSTANTIATE_TEST_SUITE_P(Table, DelayFieldTest,
                         testing::Values(DelayRow{"", "0", false}, DelayRow{"600", "0", false},
                                         DelayRow{"500", "500", false}, DelayRow{"-20", "-20", false},
                                         DelayRow{"  250", "  250", false}, DelayRow{"$1F4", "$1F4", false},
                                         DelayRow{"$1F5", "0", false}, DelayRow{"250 ", "250 ", true},
                                         DelayRow{"2,5", "2,5", true}, DelayRow{"abc", "abc", true},
                                         DelayRow{"   ", "   ", true}));

TEST_F(WindowTest, StartByAccessKeyFromTheDelayFieldTidiesReportsAndStartsAllTheSame) {
    device(1);
    Q(form->Edit2)->setFocus(Qt::TabFocusReason);
    Q(form->Edit2)->setText("abc");
    // The focus ends in Edit1, and leaving Edit2 on the way brings the report. The bad delay does
    // not keep the port from opening.
    key(Qt::Key_S, Qt::AltModifier);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "'abc' ist kein gültiger Integerwert.");
    EXPECT_TRUE(form->VaComm1->Active());
    EXPECT_EQ(focused(), Q(form->Edit1));
    EXPECT_EQ(Q(form->Edit2)->text(), "abc");
}

TEST_F(WindowTest, AReturnFromAnotherWindowFiresNoEnterEvent) {
    click(form->bd192);
    // Differs from the value of the focused bd192, so an enter event on the return would show by
    // putting 19200 back.
    form->VaComm1->SetBaudrate(vacomm::br2400);
    about->Show();
    activate(about.get());
    // Qt sends the focused widget a focus event when its window becomes active again; that must
    // not count as entering the box.
    activate(form.get());
    EXPECT_EQ(focused(), Q(form->bd192));
    EXPECT_EQ(form->VaComm1->Baudrate(), vacomm::br2400);
}

} // namespace
