// SPDX-License-Identifier: MIT
// The info dialog.
#include "WindowFixture.h"
#include "platform/vcl/qt/Widgets.h"

using vcl::qt::Q;

namespace {

// The dialog is activated before the focus is checked, because focusWidget answers for the active
// window. Sizes and positions are exact pixels, with each child's position relative to its parent.
TEST_F(WindowTest, InfoShowsTheDialogWithItsLayout) {
    click(form->Button1);
    ASSERT_TRUE(Q(about.get())->isVisible());
    activate(about.get());
    EXPECT_EQ(Q(about.get())->windowTitle(), "Info");
    EXPECT_EQ(Q(about.get())->size(), QSize(298, 242));
    EXPECT_EQ(Q(about->Panel1)->geometry(), QRect(8, 8, 281, 193));
    EXPECT_EQ(Q(about->OKButton)->geometry(), QRect(111, 212, 75, 25));
    EXPECT_EQ(Q(about->OKButton)->text(), "OK");
    EXPECT_EQ(Q(about->ProductName)->font().pixelSize(), 19);
    EXPECT_TRUE(Q(about->ProductName)->font().bold());
    const std::pair<vcl::TLabel*, QPoint> lines[] = {
        {about->ProductName, {8, 16}}, {about->Label2, {8, 48}},  {about->Label3, {8, 64}}, {about->Label6, {8, 80}},
        {about->Label4, {8, 96}},      {about->Label5, {8, 112}}, {about->Label1, {8, 168}}};
    for (const auto& [label, place] : lines) {
        EXPECT_EQ(Q(label)->pos(), place) << label->Caption();
        // 281 is the width of Panel1 and 8 the margin kept on its right. A label that starts at x
        // = 8 may therefore be at most 265 pixels wide, so a wider font shows up here.
        EXPECT_LE(Q(label)->x() + Q(label)->width(), 281 - 8) << label->Caption();
    }
    EXPECT_EQ(focused(), Q(about->OKButton));
    EXPECT_FALSE(Q(about.get())->windowFlags() & Qt::WindowMinimizeButtonHint);
}

// Start puts the form on top and Info takes it down again, so that the dialog is not covered.
// Hiding the dialog does not put the form back on top; the port stays open through both steps and
// closes at Stop.
TEST_F(WindowTest, InfoWhileRunningLeavesTheTopLayerButNotTheRun) {
    device(1);
    click(form->Start);
    ASSERT_EQ(form->FormStyle(), vcl::fsStayOnTop);
    click(form->Button1);
    EXPECT_EQ(form->FormStyle(), vcl::fsNormal);
    EXPECT_TRUE(form->VaComm1->Active());
    click(about->OKButton);
    EXPECT_FALSE(Q(about.get())->isVisible());
    EXPECT_EQ(form->FormStyle(), vcl::fsNormal);
    click(form->Stop);
    EXPECT_FALSE(form->VaComm1->Active());
}

TEST_F(WindowTest, EnterAndOkHideTheDialogEscapeDoesNot) {
    // The flag belongs to the whole process, so the end of the test compares with this value
    // instead of expecting false.
    const bool terminatedBefore = vcl::Application->Terminated(); // by an earlier test in this process
    click(form->Button1);
    activate(about.get());
    key(Qt::Key_Escape);
    EXPECT_TRUE(Q(about.get())->isVisible());
    // OK already has the focus here, and Return with Shift must still not press it.
    key(Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_TRUE(Q(about.get())->isVisible());
    ASSERT_EQ(focused(), Q(about->OKButton));
    key(Qt::Key_Return);
    EXPECT_FALSE(Q(about.get())->isVisible());
    // The second opening shows that a dialog hidden by OK can be shown again, and gives the close
    // box its own turn.
    click(form->Button1);
    activate(about.get());
    Q(about.get())->close(); // close box, Alt+F4
    EXPECT_FALSE(Q(about.get())->isVisible());
    EXPECT_EQ(vcl::Application->Terminated(), terminatedBefore) << "closing the dialog never ends the program";
}

TEST_F(WindowTest, OkIsTheDefaultButtonThatEnterPressesFromAnywhereInTheDialog) {
    click(form->Button1);
    activate(about.get());
    EXPECT_TRUE(Q(about->OKButton)->isDefault());
    // With the focus on the dialog itself, a key does not reach OK directly. It can press the
    // button just through the dialog's handling of its default button.
    Q(about.get())->setFocus(); // no control holds the focus
    // Enter counts when no modifier but the keypad's is held. Keypad Enter carries KeypadModifier
    // by nature, so the last row is ignored because of Alt, while the same key without Alt hides
    // the dialog below.
    const std::pair<Qt::Key, Qt::KeyboardModifiers> ignored[] = {
        {Qt::Key_Escape, {}},
        {Qt::Key_Return, Qt::ShiftModifier},
        {Qt::Key_Return, Qt::ControlModifier},
        {Qt::Key_Enter, Qt::KeypadModifier | Qt::AltModifier},
    };
    for (const auto& [k, mods] : ignored) {
        QTest::keyClick(Q(about.get()), k, mods);
        EXPECT_TRUE(Q(about.get())->isVisible()) << QKeySequence(k | mods).toString().toStdString();
    }
    QTest::keyClick(Q(about.get()), Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_FALSE(Q(about.get())->isVisible());
}

// The title bar's box reaches the window through the platform, as a window
// manager's change would.
void setPlatformState(QWidget& w, Qt::WindowState state) {
    // windowHandle is null until the widget has a native window, so the widget must have been
    // shown before. The widget learns of the change through an event, hence the wait of up to two
    // seconds.
    w.windowHandle()->setWindowStates(state);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.windowState() == state; }, 2000));
}

// Each way of minimising is tried twice: with the dialog open, which must come back, and with the
// dialog hidden, which must not.
TEST_F(WindowTest, MinimisingTakesTheOpenDialogAlongAndRestoringBringsItBack) {
    const struct {
        const char* name;
        // The lambdas capture nothing and so convert to plain function pointers; the form is
        // passed in when the row runs.
        void (*minimise)(TForm1&);
    } kMinimisePaths[] = {
        {"Minimieren", [](TForm1& f) { click(f.MinButton); }},
        {"the title bar", [](TForm1& f) { setPlatformState(*Q(&f), Qt::WindowMinimized); }},
    };
    // MinButton is disabled while idle, so the first path needs a running port.
    device(1);
    click(form->Start);
    for (const auto& path : kMinimisePaths) {
        click(form->Button1);
        // A place away from the centre tells a dialog put back where it was from one that was
        // centred again.
        Q(about.get())->move(30, 40);
        path.minimise(*form);
        ASSERT_TRUE(QTest::qWaitFor([&] { return Q(form.get())->isMinimized(); }, 2000)) << path.name;
        EXPECT_FALSE(Q(about.get())->isVisible()) << path.name;
        setPlatformState(*Q(form.get()), Qt::WindowNoState); // restored from the taskbar
        EXPECT_TRUE(Q(about.get())->isVisible()) << path.name;
        EXPECT_EQ(Q(about.get())->pos(), QPoint(30, 40)) << path.name;
        click(about->OKButton);
        ASSERT_FALSE(Q(about.get())->isVisible());

        // A hidden dialog stays hidden.
        activate(form.get());
        path.minimise(*form);
        ASSERT_TRUE(QTest::qWaitFor([&] { return Q(form.get())->isMinimized(); }, 2000)) << path.name;
        // This time the form is restored by its own Show instead of the platform, and that must
        // not bring up the dialog either.
        form->Show();
        EXPECT_FALSE(Q(form.get())->isMinimized());
        EXPECT_FALSE(Q(about.get())->isVisible()) << path.name;
        activate(form.get());
    }
    // The port has stayed open through four minimisings, two for each path.
    EXPECT_TRUE(form->VaComm1->Active());
}

TEST_F(WindowTest, InfoTwiceShowsOneDialogWhereItWasLastHidden) {
    click(form->Button1);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // The first showing centres the dialog. On a screen 800 pixels wide, a frame of 298 would
    // start at (800 - 298) / 2 = 251.
    EXPECT_EQ(Q(about.get())->frameGeometry().left(), (screen.width() - Q(about.get())->frameGeometry().width()) / 2);
    Q(about.get())->move(30, 40);
    // Info is clicked while the dialog is still visible: it must neither move nor be created a
    // second time.
    click(form->Button1);
    EXPECT_EQ(Q(about.get())->pos(), QPoint(30, 40));
    click(about->OKButton);
    click(form->Button1);
    EXPECT_TRUE(Q(about.get())->isVisible());
    EXPECT_EQ(Q(about.get())->pos(), QPoint(30, 40));
    int dialogs = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (dynamic_cast<TAboutBox*>(vcl::qt::ControlOf(w))) ++dialogs;
    EXPECT_EQ(dialogs, 1);
}

// Closing the form ends the program even though the dialog is still open, whereas closing the
// dialog leaves the flag alone.
TEST_F(WindowTest, ClosingTheMainWindowWhileTheDialogShowsEndsTheProgram) {
    click(form->Button1);
    Q(form.get())->close();
    EXPECT_TRUE(vcl::Application->Terminated());
}

} // namespace
