// SPDX-License-Identifier: MIT
// The main window: layout, start state, keyboard order and run control.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QScreen>

#include "WindowFixture.h"
#include "platform/vcl/qt/Widgets.h"

using vcl::qt::Q;

namespace {

// One expected control. The widgets are reached through functions that take the form, because the
// table is built once while every test makes its own form.
struct Place {
    const char* name;
    QWidget* (*get)(TForm1&);
    QWidget* (*parent)(TForm1&);
    QRect geometry;
    const char* caption;
};

// Makes a getter from a member name. The lambda captures nothing, so it converts to the function
// pointer in the tables, and the spelled-out return type turns the specific widget type into
// QWidget*.
#define CONTROL(member) [](TForm1& f) -> QWidget* { return Q(f.member); }
// Window and Panel name the two parents in the layout table; Panel also serves as a focus position
// in the arrow key table.
QWidget* Window(TForm1& f) {
    return Q(&f);
}
QWidget* Panel(TForm1& f) {
    return Q(f.GroupBox1);
}

// Geometry is relative to the parent. bd96 at (8, 88) in a panel at (216, 48) thus sits at (224,
// 136) in the window. The ampersand in a caption marks its Alt key, so "S&top" answers to Alt+T.
const Place kPlaces[] = {
    {"Edit1", CONTROL(Edit1), Window, {64, 8, 273, 21}, ""},
    {"MinButton", CONTROL(MinButton), Window, {16, 152, 121, 25}, "&Minimieren"},
    {"GroupBox1", CONTROL(GroupBox1), Window, {216, 48, 185, 273}, "Settings"},
    {"Start", CONTROL(Start), Window, {16, 64, 121, 25}, "&Start"},
    {"Stop", CONTROL(Stop), Window, {16, 96, 121, 25}, "S&top"},
    {"Button1", CONTROL(Button1), Window, {16, 216, 121, 25}, "&Info"},
    {"bd96", CONTROL(bd96), Panel, {8, 88, 81, 17}, "9600 Baud"},
    {"bd192", CONTROL(bd192), Panel, {96, 88, 81, 17}, "19200 Baud"},
    {"Port1", CONTROL(Port1), Panel, {8, 24, 57, 17}, "COM 1"},
    {"Port2", CONTROL(Port2), Panel, {96, 24, 57, 17}, "COM 2"},
    {"Bit7", CONTROL(Bit7), Panel, {8, 152, 49, 17}, "7 Bit"},
    {"Bit8", CONTROL(Bit8), Panel, {8, 128, 49, 17}, "8 Bit"},
    {"Stop1", CONTROL(Stop1), Panel, {96, 128, 65, 17}, "1 Stop"},
    {"Stop2", CONTROL(Stop2), Panel, {96, 152, 57, 17}, "2 Stop"},
    {"ParE", CONTROL(ParE), Panel, {8, 208, 97, 17}, "Parity Even"},
    {"ParN", CONTROL(ParN), Panel, {8, 184, 97, 17}, "Parity None"},
    {"Edit2", CONTROL(Edit2), Panel, {96, 240, 49, 21}, "0"},
    {"bd24", CONTROL(bd24), Panel, {8, 64, 81, 17}, "2400 Baud"},
    {"bd48", CONTROL(bd48), Panel, {96, 64, 73, 17}, "4800 Baud"},
};

// Push buttons and check boxes share QAbstractButton, so one cast covers both. Any other widget
// gives an empty string, which fails against a row that expects a caption.
QString captionOf(QWidget* w) {
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
    return {};
}

TEST_F(WindowTest, ControlsSitWhereTheLayoutPutsThem) {
    EXPECT_EQ(Q(form.get())->windowTitle(), "Quilbe");
    EXPECT_EQ(Q(form.get())->size(), QSize(409, 335));
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    EXPECT_EQ(Q(form.get())->minimumSize(), Q(form.get())->maximumSize()) << "fixed size";
    EXPECT_FALSE(Q(form.get())->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(Q(form.get())->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_EQ(Q(form.get())->font().pixelSize(), 11);
    for (const Place& p : kPlaces) {
        QWidget* w = p.get(*form);
        EXPECT_EQ(w->parentWidget(), p.parent(*form)) << p.name;
        EXPECT_EQ(w->geometry(), p.geometry) << p.name;
        EXPECT_EQ(captionOf(w).toStdString(), p.caption) << p.name;
        EXPECT_EQ(w->font().pixelSize(), 11) << p.name;
    }
    // Labels are not in the table. Their position is checked here without their size, which may
    // follow the text and font.
    EXPECT_EQ(Q(form->Label1)->pos(), QPoint(16, 288));
    EXPECT_EQ(Q(form->verz)->pos(), QPoint(152, 244));
    EXPECT_EQ(Q(form->verz)->text(), "msec");
    EXPECT_EQ(Q(form->Edit2)->toolTip().toStdString(),
              "Verzögerung zwischen den Zeichen.Der Wert kann zwischen 0 und 500 gewählt werden");
    // The delay field alone carries a hint, so a hint on any other control in the table is an
    // error.
    for (const Place& p : kPlaces) {
        if (p.get(*form) != Q(form->Edit2)) {
            EXPECT_TRUE(p.get(*form)->toolTip().isEmpty()) << p.name;
        }
    }
}

// The same start settings are held in the check boxes, in PortNo and in VaComm1. All three are
// checked, since a run uses the component while the user sees the boxes.
TEST_F(WindowTest, StartsIdleWithTheStartSettings) {
    EXPECT_TRUE(Q(form.get())->isVisible());
    EXPECT_FALSE(Q(form.get())->isMinimized());
    EXPECT_EQ(focused(), Q(form->Edit1));
    EXPECT_TRUE(Q(form->Edit1)->text().isEmpty());
    // While idle Minimieren is disabled but Stop is not, so Stop has to cope with a closed port.
    EXPECT_FALSE(Q(form->MinButton)->isEnabled());
    EXPECT_TRUE(Q(form->Start)->isEnabled());
    EXPECT_TRUE(Q(form->Stop)->isEnabled());
    EXPECT_TRUE(Q(form->Button1)->isEnabled());
    EXPECT_TRUE(Q(form->GroupBox1)->isEnabled());
    EXPECT_EQ(form->FormStyle(), vcl::fsNormal);
    for (vcl::TCheckBox* b : {form->Port1, form->bd96, form->Bit8, form->Stop1, form->ParN})
        EXPECT_TRUE(b->Checked()) << b->Caption();
    for (vcl::TCheckBox* b : {form->Port2, form->bd24, form->bd48, form->bd192, form->Bit7, form->Stop2, form->ParE})
        EXPECT_FALSE(b->Checked()) << b->Caption();
    EXPECT_EQ(Q(form->Edit2)->text(), "0");
    EXPECT_EQ(TForm1Access::PortNo(*form), 1);
    const vacomm::TVaComm& c = *form->VaComm1;
    EXPECT_FALSE(c.Active());
    EXPECT_EQ(c.PortNum(), 1);
    EXPECT_EQ(c.Baudrate(), vacomm::br9600);
    EXPECT_EQ(c.Databits(), vacomm::db8);
    EXPECT_EQ(c.Stopbits(), vacomm::sb1);
    EXPECT_EQ(c.Parity(), vacomm::paNone);
    EXPECT_FALSE(Q(about.get())->isVisible());
}

TEST_F(WindowTest, IsCentredOnTheScreenAtItsFirstShowingOnly) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect frame = Q(form.get())->frameGeometry();
    // The lower bound of 0 keeps the top left corner on a screen smaller than the window. On 800
    // by 600 a frame of 409 by 335 would start at (195, 132), as the halves are rounded down.
    EXPECT_EQ(frame.left(), std::max(0, (screen.width() - frame.width()) / 2));
    EXPECT_EQ(frame.top(), std::max(0, (screen.height() - frame.height()) / 2));
    Q(form.get())->move(10, 20);
    // Minimising and Show make a second showing, which must keep the place chosen by the move
    // instead of centring again.
    Q(form.get())->showMinimized();
    form->Show();
    EXPECT_EQ(Q(form.get())->pos(), QPoint(10, 20));
}

TEST_F(WindowTest, TabWalksTheKeyboardOrderSkippingDisabledControls) {
    // The walk starts with the focus on Edit1 and returns there after 17 stops. MinButton is
    // missing because it is disabled while idle, and GroupBox1 because Tab goes to the controls
    // inside it rather than to the panel.
    const std::vector<vcl::TControl*> forward{form->bd96,    form->bd192, form->Port1, form->Port2, form->Bit7,
                                              form->Bit8,    form->Stop1, form->Stop2, form->ParE,  form->ParN,
                                              form->Edit2,   form->bd24,  form->bd48,  form->Start, form->Stop,
                                              form->Button1, form->Edit1};
    for (vcl::TControl* expected : forward) {
        key(Qt::Key_Tab);
        ASSERT_EQ(focused(), vcl::qt::Widget(expected)) << expected->Caption();
    }
    // Back from Edit1: Button1, Stop, Start, bd48, ...
    key(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(focused(), Q(form->Button1));
    key(Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(focused(), Q(form->Button1)) << "Ctrl+Tab does not move";
}

// Arrows walk the children of one parent and wrap at its ends. At window level the order is Edit1,
// MinButton, GroupBox1, Start, Stop, Button1. Unlike Tab, arrows stop at the panel itself and do
// not enter it.
TEST_F(WindowTest, ArrowKeysMoveAmongSiblingsOnly) {
    Q(form->Start)->setFocus();
    key(Qt::Key_Up);
    EXPECT_EQ(focused(), Q(form->GroupBox1)) << "the panel is a stop at window level";
    key(Qt::Key_Up);
    EXPECT_EQ(focused(), Q(form->Edit1)) << "disabled MinButton skipped";
    Q(form->Button1)->setFocus();
    key(Qt::Key_Right);
    EXPECT_EQ(focused(), Q(form->Edit1)) << "wraps round";
    Q(form->Button1)->setFocus();
    key(Qt::Key_Left);
    EXPECT_EQ(focused(), Q(form->Stop));

    // bd48 is the last stop in the panel, so Down goes to the first, bd96. Tab would leave the
    // panel here and go to Start.
    Q(form->bd48)->setFocus();
    key(Qt::Key_Down);
    EXPECT_EQ(focused(), Q(form->bd96)) << "wraps inside the panel";
    Q(form->ParN)->setFocus();
    key(Qt::Key_Right);
    EXPECT_EQ(focused(), Q(form->Edit2));
    // The first Right entered the field from ParN; from now on the field uses the arrows itself,
    // so they no longer lead out of it.
    key(Qt::Key_Right);
    EXPECT_EQ(focused(), Q(form->Edit2)) << "in an edit field the caret moves";
}

// A key press with the control that has the focus before it and the one expected to have it
// afterwards. Where the two are the same, the key must do nothing.
struct ArrowRow {
    const char* name;
    QWidget* (*from)(TForm1&);
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    QWidget* (*to)(TForm1&);
};

// Shift, Ctrl and the keypad flag do not change what an arrow does, but Alt cancels it, even
// together with Shift. Keypad Left from bd96, the first stop in the panel, wraps back to bd48.
const ArrowRow kArrowRows[] = {
    {"Shift+Up from Start", CONTROL(Start), Qt::Key_Up, Qt::ShiftModifier, Panel},
    {"Ctrl+Down from bd48", CONTROL(bd48), Qt::Key_Down, Qt::ControlModifier, CONTROL(bd96)},
    {"Shift+Ctrl+Right from Button1", CONTROL(Button1), Qt::Key_Right, Qt::ShiftModifier | Qt::ControlModifier,
     CONTROL(Edit1)},
    {"keypad Left from bd96", CONTROL(bd96), Qt::Key_Left, Qt::KeypadModifier, CONTROL(bd48)},
    {"keypad Shift+Up from Start", CONTROL(Start), Qt::Key_Up, Qt::KeypadModifier | Qt::ShiftModifier, Panel},
    {"Alt+Up from Start", CONTROL(Start), Qt::Key_Up, Qt::AltModifier, CONTROL(Start)},
    {"Alt+Down from bd48", CONTROL(bd48), Qt::Key_Down, Qt::AltModifier, CONTROL(bd48)},
    {"Alt+Shift+Left from the panel", Panel, Qt::Key_Left, Qt::AltModifier | Qt::ShiftModifier, Panel},
};

TEST_F(WindowTest, ArrowKeysWithShiftOrCtrlStayAmongSiblingsAndWithAltDoNothing) {
    for (const ArrowRow& row : kArrowRows) {
        // Each row sets its own starting focus, so no row depends on where the one before ended.
        row.from(*form)->setFocus(Qt::OtherFocusReason);
        ASSERT_EQ(focused(), row.from(*form)) << row.name;
        QTest::keyClick(focused(), row.key, row.modifiers);
        EXPECT_EQ(focused(), row.to(*form)) << row.name;
    }
}

// The text is "600", so the caret lies between 0 and 3. Shift+Up from 3 moves to 2 and selects the
// last "0"; without Shift the selection stays empty. Ctrl+Up goes a whole word to the left, from 3
// to 0.
struct EditKeyRow {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int from;             // caret in "600" before the key
    int to;               // and after it
    const char* selected; // what the key selects
};

// Up and Down act as Left and Right in a single-line field; no key of these
// leaves it, so the delay is not tidied on the way out and no box is entered.
const EditKeyRow kEditKeyRows[] = {
    {"Up", Qt::Key_Up, {}, 3, 2, ""},
    {"Down", Qt::Key_Down, {}, 2, 3, ""},
    {"Shift+Up", Qt::Key_Up, Qt::ShiftModifier, 3, 2, "0"},
    {"Ctrl+Up", Qt::Key_Up, Qt::ControlModifier, 3, 0, ""},
    {"keypad Down", Qt::Key_Down, Qt::KeypadModifier, 2, 3, ""},
    {"Down at the end", Qt::Key_Down, {}, 3, 3, ""},
    {"Home", Qt::Key_Home, {}, 3, 0, ""},
    {"End", Qt::Key_End, {}, 1, 3, ""},
    {"PageUp", Qt::Key_PageUp, {}, 1, 1, ""},
    {"PageDown", Qt::Key_PageDown, {}, 1, 1, ""},
};

TEST_F(WindowTest, KeysInAnEditFieldMoveTheCaretAndKeepTheFocus) {
    // Both fields must behave alike, though Edit2 has an exit event that would turn 600 into 0.
    // Finding 600 unchanged there shows that the key did not leave the field even for a moment.
    for (QLineEdit* edit : {Q(form->Edit1), Q(form->Edit2)}) {
        for (const EditKeyRow& row : kEditKeyRows) {
            const std::string name = (edit == Q(form->Edit1) ? "Edit1 " : "Edit2 ") + std::string(row.name);
            edit->setFocus(Qt::TabFocusReason);
            edit->setText("600");
            // Must follow setText, which moves the caret to the end.
            edit->setCursorPosition(row.from);
            QTest::keyClick(edit, row.key, row.modifiers);
            EXPECT_EQ(focused(), edit) << name;
            EXPECT_EQ(edit->text(), "600") << name << ": not tidied";
            EXPECT_EQ(edit->cursorPosition(), row.to) << name;
            EXPECT_EQ(edit->selectedText().toStdString(), row.selected) << name;
        }
    }
    // Typed on after Up, the letters land in the field itself.
    Q(form->Edit1)->clear();
    Q(form->Edit2)->setFocus(Qt::TabFocusReason);
    // setText leaves the caret at 3 and Up takes it to 2, between "60" and the last "0". The two
    // letters therefore give "60zz0".
    Q(form->Edit2)->setText("600");
    key(Qt::Key_Up);
    QTest::keyClicks(focused(), "zz");
    EXPECT_EQ(Q(form->Edit2)->text(), "60zz0");
    EXPECT_TRUE(Q(form->Edit1)->text().isEmpty());
}

TEST_F(WindowTest, TheLandingFieldTakesTextOfAnyLength) {
    Q(form->Edit1)->setFocus(Qt::TabFocusReason);
    // A QLineEdit takes 32767 characters unless told otherwise and would cut this text short, so
    // 40000 digits prove that the limit was raised.
    Q(form->Edit1)->setText(QString(40000, QLatin1Char('7')));
    // The caret goes behind the last digit with nothing selected, so the typed letter is added
    // instead of replacing text.
    Q(form->Edit1)->end(false);
    key(Qt::Key_A);
    EXPECT_EQ(Q(form->Edit1)->text().size(), 40001);
    EXPECT_TRUE(Q(form->Edit1)->text().endsWith(QLatin1Char('a')));
}

// A way for the focused control to lose its ability to hold the focus. putBack must undo remove,
// because the rows run one after another on the same form.
struct DefocusRow {
    const char* name;
    QWidget* (*focus)(TForm1&);
    void (*remove)(TForm1&);
    void (*putBack)(TForm1&);
};

// The control is disabled or hidden either directly or through the panel around it; Qt takes the
// focus away in each case.
const DefocusRow kDefocusRows[] = {
    {"disabling the focused box", CONTROL(bd24), [](TForm1& f) { Q(f.bd24)->setEnabled(false); },
     [](TForm1& f) { Q(f.bd24)->setEnabled(true); }},
    {"hiding the focused box", CONTROL(bd24), [](TForm1& f) { Q(f.bd24)->hide(); },
     [](TForm1& f) { Q(f.bd24)->show(); }},
    {"disabling the panel around it", CONTROL(bd24), [](TForm1& f) { f.GroupBox1->SetEnabled(false); },
     [](TForm1& f) { f.GroupBox1->SetEnabled(true); }},
    {"hiding the panel around it", CONTROL(bd24), [](TForm1& f) { Q(f.GroupBox1)->hide(); },
     [](TForm1& f) { Q(f.GroupBox1)->show(); }},
    {"disabling the focused delay field", CONTROL(Edit2), [](TForm1& f) { Q(f.Edit2)->setEnabled(false); },
     [](TForm1& f) { Q(f.Edit2)->setEnabled(true); }},
    {"hiding the focused button", CONTROL(Stop), [](TForm1& f) { Q(f.Stop)->hide(); },
     [](TForm1& f) { Q(f.Stop)->show(); }},
};

// The next stop's enter event would change a setting behind the user's back.
TEST_F(WindowTest, DisablingOrHidingTheFocusedControlLeavesTheFocusWithTheWindow) {
    for (const DefocusRow& row : kDefocusRows) {
        row.focus(*form)->setFocus(Qt::TabFocusReason);
        // 600 is above the 500 that the hint of the field allows. In the row where Edit2 has the
        // focus, its exit event must therefore turn the text into "0".
        Q(form->Edit2)->setText("600");
        // Set after the focus, because entering a box may change the setting itself. The rate
        // differs from the initial 9600, so an enter event on another baud box would be noticed.
        form->VaComm1->SetBaudrate(vacomm::br19200);
        row.remove(*form);
        // The focus must rest on the window itself, not on the next stop, and the form must report
        // no active control.
        EXPECT_EQ(focused(), Q(form.get())) << row.name;
        EXPECT_EQ(form->ActiveControl(), nullptr) << row.name;
        EXPECT_EQ(form->VaComm1->Baudrate(), vacomm::br19200) << row.name << ": no enter event";
        if (row.focus(*form) == Q(form->Edit2)) {
            EXPECT_EQ(Q(form->Edit2)->text(), "0") << "the exit event fires";
        }
        // Making the control usable again does not return the focus to it. Tab therefore starts
        // from the window and reaches Edit1, not the neighbour of the old control.
        row.putBack(*form);
        key(Qt::Key_Tab);
        EXPECT_EQ(focused(), Q(form->Edit1)) << row.name << ": Tab from the window goes to the first stop";
    }
}

// Stop disables Minimieren while it has the focus. If the focus then passed on to bd96, its enter
// event would replace the chosen 19200 with 9600.
TEST_F(WindowTest, StopWithTheFocusOnMinimierenKeepsTheChosenSettings) {
    testsupport::Pty& pty = device(1);
    click(form->bd192);
    click(form->Start);
    ASSERT_EQ(focused(), Q(form->Edit1));
    // The settings panel is locked during a run and Minimieren is enabled, so it is the next stop
    // after Edit1.
    key(Qt::Key_Tab);
    ASSERT_EQ(focused(), Q(form->MinButton));
    // Alt+T presses Stop without moving the focus there, which a click might do.
    key(Qt::Key_T, Qt::AltModifier);
    ASSERT_FALSE(form->VaComm1->Active());
    EXPECT_EQ(focused(), Q(form.get()));
    EXPECT_EQ(form->VaComm1->Baudrate(), vacomm::br19200);
    EXPECT_TRUE(form->bd192->Checked());
    EXPECT_FALSE(form->bd96->Checked());
    key(Qt::Key_Tab);
    EXPECT_EQ(focused(), Q(form->Edit1));
    key(Qt::Key_S, Qt::AltModifier);
    ASSERT_TRUE(form->VaComm1->Active());
    // The speed is read back from the terminal, so the choice is proved to have reached the device
    // and not just the component.
    const termios t = pty.slaveTermios();
    EXPECT_EQ(cfgetispeed(&t), B19200);
}

TEST_F(WindowTest, StartOpensThePortAndLocksTheSettings) {
    testsupport::Pty& pty = device(1);
    Q(form->Edit1)->setText("old");
    // The focus is moved away from Edit1 first; otherwise finding it there after Start would prove
    // nothing.
    Q(form->Stop)->setFocus();
    click(form->Start);
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(form->VaComm1->Active());
    EXPECT_EQ(form->VaComm1->DeviceName(), pty.path());
    EXPECT_TRUE(Q(form->Edit1)->text().isEmpty());
    EXPECT_EQ(focused(), Q(form->Edit1));
    EXPECT_FALSE(Q(form->GroupBox1)->isEnabled());
    // bd24 is locked through its parent: Qt reports a child as disabled as soon as its panel is.
    EXPECT_FALSE(Q(form->bd24)->isEnabled());
    EXPECT_TRUE(Q(form->MinButton)->isEnabled());
    EXPECT_FALSE(Q(form->Start)->isEnabled());
    EXPECT_EQ(form->FormStyle(), vcl::fsStayOnTop);
    EXPECT_TRUE(Q(form.get())->windowFlags() & Qt::WindowStaysOnTopHint);
    // Changing the flags of a Qt window hides it, so going on top needs another show. Without one
    // the window would vanish at Start.
    EXPECT_TRUE(Q(form.get())->isVisible());

    const termios t = pty.slaveTermios();
    EXPECT_EQ(cfgetispeed(&t), B9600);
    // A clear CSTOPB means one stop bit, a set one means two.
    EXPECT_FALSE(t.c_cflag & CSTOPB);

    // Stop has to undo each lock made by Start, including the place on top.
    click(form->Stop);
    EXPECT_FALSE(form->VaComm1->Active());
    EXPECT_TRUE(Q(form->GroupBox1)->isEnabled());
    EXPECT_FALSE(Q(form->MinButton)->isEnabled());
    EXPECT_TRUE(Q(form->Start)->isEnabled());
    EXPECT_EQ(form->FormStyle(), vcl::fsNormal);
    EXPECT_FALSE(Q(form.get())->windowFlags() & Qt::WindowStaysOnTopHint);
}

// No device was added, so the lookup has nothing for port 1 and the open fails. The landing field
// is emptied all the same, while the settings stay unlocked for another try.
TEST_F(WindowTest, AFailedStartWarnsWithThePortNumberAndStaysIdle) {
    Q(form->Edit1)->setText("old");
    click(form->Start);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, vcl::MessageKind::Warning);
    EXPECT_EQ(boxes[0].caption, "Warnung");
    EXPECT_EQ(boxes[0].text, "Com1 kann nicht geöffnet werden !!!!");
    EXPECT_FALSE(form->VaComm1->Active());
    EXPECT_TRUE(Q(form->Edit1)->text().isEmpty());
    EXPECT_TRUE(Q(form->Start)->isEnabled());
    EXPECT_TRUE(Q(form->GroupBox1)->isEnabled());
    EXPECT_FALSE(Q(form->MinButton)->isEnabled());
    EXPECT_EQ(form->FormStyle(), vcl::fsNormal);

    // A later Start opens from scratch.
    device(1);
    click(form->Start);
    // The count still includes the first warning, so 1 means that the second Start raised none.
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(form->VaComm1->Active());
}

TEST_F(WindowTest, AStartWhileAnotherProgramHoldsThePortFails) {
    testsupport::Pty& pty = device(1);
    // A lock taken with flock belongs to the open file, not to the process. A second open in this
    // test can therefore play the other program. O_NOCTTY keeps the terminal from becoming the
    // controlling one.
    const int other = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    click(form->Start);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Com1 kann nicht geöffnet werden !!!!");
    ::close(other);
    // Closing the descriptor has released its lock, so the same Start now succeeds and adds no
    // box.
    click(form->Start);
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(form->VaComm1->Active());
}

TEST_F(WindowTest, StopWhileIdleChangesNothingAndStopTwiceClosesOnce) {
    click(form->Stop);
    EXPECT_TRUE(Q(form->Start)->isEnabled());
    EXPECT_FALSE(Q(form->MinButton)->isEnabled());
    EXPECT_TRUE(boxes.empty());
    device(1);
    click(form->Start);
    click(form->Stop);
    // The port is already closed here; a second Stop must pass without a report.
    click(form->Stop);
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(form->VaComm1->Active());
}

TEST_F(WindowTest, StartStopStartUsesTheSettingsOfTheSecondStart) {
    testsupport::Pty& pty = device(1);
    click(form->Start);
    click(form->Stop);
    // The values are set on the component itself, between the runs and without the check boxes.
    // They must reach the terminal when the port is opened again.
    form->VaComm1->SetBaudrate(vacomm::br19200);
    form->VaComm1->SetStopbits(vacomm::sb2);
    click(form->Start);
    const termios t = pty.slaveTermios();
    EXPECT_EQ(cfgetispeed(&t), B19200);
    EXPECT_TRUE(t.c_cflag & CSTOPB);
}

TEST_F(WindowTest, MinimiseWhileRunningKeepsThePortOpen) {
    device(1);
    click(form->Start);
    click(form->MinButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return Q(form.get())->isMinimized(); }, 2000));
    EXPECT_TRUE(form->VaComm1->Active());
    // The form is restored first so that Stop can be clicked in a visible window.
    form->Show();
    click(form->Stop);
    EXPECT_FALSE(form->VaComm1->Active());
}

TEST_F(WindowTest, ClosingWhileRunningEndsTheProgramAndReleasesThePort) {
    testsupport::Pty& pty = device(1);
    click(form->Start);
    ASSERT_TRUE(form->VaComm1->Active());
    Q(form.get())->close();
    EXPECT_TRUE(vcl::Application->Terminated());
    EXPECT_TRUE(boxes.empty());
    // The form is destroyed before the lock is tried, as closing the window just ends the program
    // and need not release the port by itself.
    form.reset();
    const int other = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    // LOCK_NB makes flock fail at once instead of waiting, so a port still held shows up as a
    // failed check and not as a hanging test.
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "the port was released";
    ::close(other);
}

TEST_F(WindowTest, AnErrorInAHandlerGoesToTheStandardReport) {
    Q(form->Edit2)->setText("abc");
    // Tab leaves the field and fires its exit event, which has to read the text as a number. "abc"
    // makes that fail, and the exception ends in the application's report, with its title as
    // caption and Error as kind.
    Q(form->Edit2)->setFocus();
    key(Qt::Key_Tab);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].kind, vcl::MessageKind::Error);
    EXPECT_EQ(boxes[0].caption, "Quilbe in Arbeit");
    EXPECT_EQ(boxes[0].text, "'abc' ist kein gültiger Integerwert.");
}

TEST_F(WindowTest, AHandlerEndedByTheSilentAbortShowsNoReport) {
    bool ran = false;
    // The form's own handler is replaced, so the click does nothing but throw.
    form->Stop->OnClick = [&](TObject*) {
        ran = true;
        throw vcl::EAbort();
    };
    click(form->Stop);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(boxes.empty());
    // The counterpart to the silent abort: an ordinary exception does get a box. The report adds a
    // full stop, so "boom" becomes "boom.".
    form->Stop->OnClick = [&](TObject*) { throw std::runtime_error("boom"); };
    click(form->Stop);
    ASSERT_EQ(boxes.size(), 1u) << "any other exception is reported";
    EXPECT_EQ(boxes[0].text, "boom.");
}

} // namespace
