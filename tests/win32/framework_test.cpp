// SPDX-License-Identifier: MIT
// The framework over Win32 with a small form of its own: focus and its enter
// and exit events, the keyboard order, Enter and access keys, the controls'
// own rules, the reports and the application's window handling.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Input.h"
#include "platform/vcl/CallQueue.h"
#include "platform/vcl/DescriptorWatch.h"
#include "platform/vcl/StdCtrls.h"
#include "platform/vcl/win32/MessageBox.h"

using namespace vcl;

namespace {

// Edit1, Apply, the group (One, Two, Edit2), OK (the default button).
struct TestForm : TForm {
    // The controls are made first and the keyboard order is set afterwards, one list for the form
    // and one for the group box, since a list names the siblings of one level. Tab joins both into
    // one walk (Edit1, Apply, One, Two, Edit2, Ok), while the arrow keys stay within one list.
    TestForm() : TForm(bsSingle) {
        SetCaption("Test");
        SetClientSize(300, 200);
        SetPosition(poScreenCenter);
        Edit1 = new TEdit(this);
        vcl::SetBounds(Edit1, 8, 8, 120, 21);
        Apply = new TButton(this, "&Apply");
        vcl::SetBounds(Apply, 8, 40, 75, 25);
        Group = new TGroupBox(this, "Group");
        vcl::SetBounds(Group, 140, 8, 150, 150);
        One = new TCheckBox(Group, "One");
        vcl::SetBounds(One, 8, 20, 80, 17);
        Two = new TCheckBox(Group, "&Two");
        vcl::SetBounds(Two, 8, 44, 80, 17);
        Edit2 = new TEdit(Group);
        vcl::SetBounds(Edit2, 8, 70, 60, 21);
        Ok = new TButton(this, "OK");
        vcl::SetBounds(Ok, 8, 160, 75, 25);
        Ok->SetDefault(true);
        SetTabOrder(this, {Edit1, Apply, Group, Ok});
        SetTabOrder(Group, {One, Two, Edit2});
        // Group is left out here, so focusing the group box itself adds nothing to the log. The
        // casts give the braced list a single element type, as the controls are of different
        // classes.
        for (TControl* c : {static_cast<TControl*>(Edit1), static_cast<TControl*>(Apply), static_cast<TControl*>(One),
                            static_cast<TControl*>(Two), static_cast<TControl*>(Edit2), static_cast<TControl*>(Ok)}) {
            auto* events = dynamic_cast<TFocusEvents*>(c);
            // The caption is read when the event runs, not when the handler is set. The tests
            // therefore expect "enter &Two" with its ampersand, and for an edit its text, as in
            // "exit e1".
            events->OnEnter = [this](TObject* s) { log.push_back("enter " + dynamic_cast<TControl*>(s)->Caption()); };
            events->OnExit = [this](TObject* s) { log.push_back("exit " + dynamic_cast<TControl*>(s)->Caption()); };
        }
        Edit1->SetText("e1");
        Edit2->SetText("e2");
        Apply->OnClick = [this](TObject*) { log.push_back("click Apply"); };
        Ok->OnClick = [this](TObject*) { log.push_back("click OK"); };
        // The mark is read inside the handler, so the digit is the state at the moment of the
        // event: "click One 1" means that the mark was already set when the click was reported.
        One->OnClick = [this](TObject*) { log.push_back(std::string("click One ") + (One->Checked() ? "1" : "0")); };
        Two->OnClick = [this](TObject*) { log.push_back(std::string("click Two ") + (Two->Checked() ? "1" : "0")); };
    }
    TEdit* Edit1;
    TButton* Apply;
    TGroupBox* Group;
    TCheckBox* One;
    TCheckBox* Two;
    TEdit* Edit2;
    TButton* Ok;
    // Shared by all the handlers above, so it keeps the order of events across controls. Tests
    // clear it just before the step they judge.
    std::vector<std::string> log;
};

class Win32Framework : public testing::Test {
protected:
    // The form must be active before a test body runs, since SendInput goes to whichever window is
    // in front. A failed ASSERT here keeps the body from running. The log is cleared last, so that
    // events of the first focusing do not count.
    void SetUp() override {
        form = std::make_unique<TestForm>();
        form->Show();
        input::Settle();
        ASSERT_TRUE(form->Active()) << "the test form must be the active window";
        form->log.clear();
    }
    // The message box hook belongs to the application object, which outlives the test, and the
    // report test sets one that refers to its own local. Settle comes last, so that messages left
    // by the destruction are handled before the next test shows its form.
    void TearDown() override {
        form.reset();
        Application->SetMessageBoxHook(nullptr);
        input::Settle();
    }
    // Leads from the system's focus back to the framework's object: window handle, its native
    // record, the control in it. Null when the handle has no record. Set beside ActiveControl(),
    // it shows whether the system and the framework agree.
    TControl* focused() const {
        HWND focus = GetFocus();
        detail::Native* native = detail::NativeOf(focus);
        return native ? native->control : nullptr;
    }
    std::unique_ptr<TestForm> form;
};

// A form's Bounds give the client size as set, 300 by 200, while GetWindowRect gives the outer
// frame, and it is the frame that is centred. On a screen 1024 wide, a frame 306 wide must start
// at (1024 - 306) / 2 = 359.
TEST_F(Win32Framework, FirstShowingFocusesTheFirstStopAndCentres) {
    EXPECT_EQ(focused(), form->Edit1);
    EXPECT_EQ(form->ActiveControl(), form->Edit1);
    RECT outer;
    GetWindowRect(form->Native().hwnd, &outer);
    // The bound of 0 counts when the frame is larger than the screen and the half difference is
    // negative. It is written 0L because RECT holds LONG values and std::max wants both arguments
    // of one type.
    EXPECT_EQ(outer.left, std::max(0L, (GetSystemMetrics(SM_CXSCREEN) - (outer.right - outer.left)) / 2));
    EXPECT_EQ(outer.top, std::max(0L, (GetSystemMetrics(SM_CYSCREEN) - (outer.bottom - outer.top)) / 2));
    EXPECT_EQ(form->Bounds().width, 300);
    EXPECT_EQ(form->Bounds().height, 200);
    EXPECT_EQ(form->Apply->Bounds(), (TRect{8, 40, 75, 25}));
    EXPECT_EQ(form->Edit2->Bounds(), (TRect{8, 70, 60, 21}));

    // Moved by the user, shown again: it stays where it is.
    SetWindowPos(form->Native().hwnd, nullptr, 10, 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    form->Show();
    input::Settle();
    GetWindowRect(form->Native().hwnd, &outer);
    EXPECT_EQ(outer.left, 10);
    EXPECT_EQ(outer.top, 20);
}

TEST_F(Win32Framework, TabWalksTheWholeFormSkippingDisabledStopsAndWraps) {
    struct Step {
        WORD key;
        std::initializer_list<WORD> held;
        TControl* TestForm::*expected;
    };
    // Disabled before the walk, so that Two must be passed over in both directions: forwards One
    // leads to Edit2, backwards Edit2 leads to One.
    form->Two->SetEnabled(false);
    const std::vector<std::pair<std::initializer_list<WORD>, TControl*>> steps = {
        {{}, form->Apply},         {{}, form->One},        {{}, form->Edit2},         {{}, form->Ok},
        {{}, form->Edit1},         {{VK_SHIFT}, form->Ok}, {{VK_SHIFT}, form->Edit2}, {{VK_SHIFT}, form->One},
        {{VK_CONTROL}, form->One}, {{VK_MENU}, form->One},
    };
    // A step starts where the one before it ended, so one wrong stop can make later steps fail
    // too, and the first number reported is the one to look at. The last two steps, with Ctrl and
    // with Alt, must leave the focus on One.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        input::Press(VK_TAB, steps[i].first);
        EXPECT_EQ(focused(), steps[i].second) << "step " << i;
    }
}

TEST_F(Win32Framework, ArrowKeysMoveAmongSiblingsOnly) {
    form->One->SetFocus();
    input::Settle();
    const std::vector<std::tuple<WORD, std::initializer_list<WORD>, TControl*>> steps = {
        {VK_RIGHT, {}, form->Two},
        {VK_DOWN, {VK_SHIFT}, form->Edit2},
        // In an edit the arrows move the caret and never leave it.
        {VK_UP, {}, form->Edit2},
        {VK_DOWN, {}, form->Edit2},
        {VK_PRIOR, {}, form->Edit2},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        input::Press(std::get<0>(steps[i]), std::get<1>(steps[i]));
        EXPECT_EQ(focused(), std::get<2>(steps[i])) << "step " << i;
    }
    form->One->SetFocus();
    input::Settle();
    // One is the first of its group, so going back wraps to the group's last control, Edit2, and
    // not to Apply, which comes before One in the Tab walk. Ctrl makes no difference.
    input::Press(VK_LEFT, {VK_CONTROL});
    EXPECT_EQ(focused(), form->Edit2) << "wraps round backwards";
    // At the form's level the order is Edit1, Apply, Group, Ok. Here the group box takes the focus
    // itself, whereas Tab goes straight through to One.
    form->Apply->SetFocus();
    input::Settle();
    input::Press(VK_RIGHT, {VK_MENU});
    EXPECT_EQ(focused(), form->Apply) << "nothing with Alt";
    input::Press(VK_RIGHT);
    EXPECT_EQ(focused(), form->Group) << "the group box is a stop of the window level";
    input::Press(VK_DOWN);
    EXPECT_EQ(focused(), form->Ok);
    form->Edit1->SetEnabled(false);
    input::Press(VK_RIGHT);
    EXPECT_EQ(focused(), form->Apply) << "skips the disabled edit and wraps";
}

TEST_F(Win32Framework, UpAndDownMoveTheCaretInAnEdit) {
    form->Edit1->SetText("abcd");
    HWND edit = form->Edit1->Native().hwnd;
    // Equal start and end only place the caret, here behind the "d". Two presses of Up take it
    // from 4 to 2 and Down brings it to 3, as Left and Right would.
    SendMessageW(edit, EM_SETSEL, 4, 4);
    DWORD start = 0;
    input::Press(VK_UP);
    input::Press(VK_UP);
    // Either pointer of EM_GETSEL may be null. With nothing selected, the start alone is the
    // caret's position.
    SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), 0);
    EXPECT_EQ(start, 2u);
    input::Press(VK_DOWN);
    SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), 0);
    EXPECT_EQ(start, 3u);
    EXPECT_EQ(focused(), form->Edit1);
}

TEST_F(Win32Framework, EnterPressesTheDefaultButtonOnlyWithoutModifiers) {
    // The focus is in Edit1, so Enter falls to the default button. The three presses are judged
    // together: a single entry in the log means that Shift+Enter and Ctrl+Enter did nothing.
    input::Press(VK_RETURN);
    input::Press(VK_RETURN, {VK_SHIFT});
    input::Press(VK_RETURN, {VK_CONTROL});
    EXPECT_EQ(form->log, (std::vector<std::string>{"click OK"}));
    form->log.clear();
    form->Apply->SetFocus();
    input::Settle();
    // Moving the focus to Apply has logged an exit and an enter; they are dropped so that only the
    // effect of the key is compared.
    form->log.clear();
    input::Press(VK_RETURN);
    EXPECT_EQ(form->log, (std::vector<std::string>{"click Apply"})) << "the focused button is pressed";
    form->Edit1->SetFocus();
    form->Ok->SetEnabled(false);
    input::Settle();
    form->log.clear();
    input::Press(VK_RETURN);
    EXPECT_TRUE(form->log.empty()) << "a disabled default button is not pressed";
}

TEST_F(Win32Framework, AccessKeysClickAButtonWithoutMovingTheFocus) {
    // For letters the virtual key code equals the code of the capital, so 'A' can be passed as it
    // is. It matches the letter behind the ampersand in "&Apply".
    input::Press('A', {VK_MENU});
    EXPECT_EQ(form->log, (std::vector<std::string>{"click Apply"}));
    EXPECT_EQ(focused(), form->Edit1);
    form->log.clear();
    // A check box differs from a button here: it takes the focus first and then changes its mark,
    // hence exit, enter and only then the click.
    input::Press('T', {VK_MENU});
    EXPECT_EQ(form->log, (std::vector<std::string>{"exit e1", "enter &Two", "click Two 1"}));
    EXPECT_EQ(focused(), form->Two);
    form->Apply->SetEnabled(false);
    form->log.clear();
    input::Press('A', {VK_MENU});
    EXPECT_TRUE(form->log.empty()) << "a disabled button has no access key";
}

TEST_F(Win32Framework, EnterAndExitRunOnlyBetweenControlsOfTheForm) {
    input::Press(VK_TAB);
    EXPECT_EQ(form->log, (std::vector<std::string>{"exit e1", "enter &Apply"}));

    // Away to another window and back: no events, the focus comes back.
    form->log.clear();
    {
        // This form has a stop of its own, so the focus really leaves Apply while it is active.
        // The block ends its life before the log is compared: neither the switch there and back
        // nor the window's removal may add an entry.
        TForm other(bsDialog);
        other.SetClientSize(100, 50);
        auto* button = new TButton(&other, "X");
        vcl::SetBounds(button, 4, 4, 60, 25);
        other.SetTabOrder(&other, {button});
        other.Show();
        input::Settle();
        EXPECT_TRUE(other.Active());
        form->Show();
        input::Settle();
    }
    input::Settle();
    EXPECT_EQ(focused(), form->Apply);
    EXPECT_TRUE(form->log.empty());

    // A click: enter before the check mark changes.
    input::Click(form->One->Native().hwnd);
    EXPECT_EQ(form->log, (std::vector<std::string>{"exit &Apply", "enter One", "click One 1"}));
    form->log.clear();
    input::Click(form->One->Native().hwnd);
    EXPECT_EQ(form->log, (std::vector<std::string>{"click One 0"})) << "no enter on the focused box";
    form->log.clear();
    // The first click takes the focus from One and so logs the exit and the enter. The second
    // finds Apply focused already and adds its click alone.
    input::Click(form->Apply->Native().hwnd);
    input::Click(form->Apply->Native().hwnd);
    EXPECT_EQ(form->log, (std::vector<std::string>{"exit One", "enter &Apply", "click Apply", "click Apply"}))
        << "a double click is two clicks";
    input::Click(form->One->Native().hwnd);
    form->log.clear();

    // Disabled while focused: the focus goes to the form, the control exits.
    form->log.clear();
    // Only the group box is disabled, yet One inside it loses the focus. The form's own window
    // then holds the system focus, so keys still reach the form, and the next Tab logs an enter
    // without an exit, as no control was active.
    form->Group->SetEnabled(false);
    input::Settle();
    EXPECT_EQ(form->log, (std::vector<std::string>{"exit One"}));
    EXPECT_EQ(form->ActiveControl(), nullptr);
    EXPECT_EQ(GetFocus(), form->Native().hwnd);
    form->log.clear();
    input::Press(VK_TAB);
    EXPECT_EQ(form->log, (std::vector<std::string>{"enter e1"})) << "from the form, Tab goes to the first stop";
}

TEST_F(Win32Framework, CheckBoxClickOnEveryChangeOfTheMark) {
    form->One->SetChecked(true);
    form->One->SetChecked(true);
    form->One->SetChecked(false);
    form->One->SetFocus();
    input::Settle();
    // The calls from code have left the box unmarked, so Space must set the mark. Clearing the log
    // here leaves only the click of that key to compare.
    form->log.clear();
    input::Press(VK_SPACE);
    EXPECT_EQ(form->log, (std::vector<std::string>{"click One 1"}));
    EXPECT_TRUE(form->One->Checked());
}

TEST_F(Win32Framework, CheckBoxClickFromCodeOnlyOnChange) {
    // One starts unmarked, so the four calls are a change, no change, a change, no change: two
    // entries in the log.
    form->One->SetChecked(true);
    form->One->SetChecked(true);
    form->One->SetChecked(false);
    form->One->SetChecked(false);
    EXPECT_EQ(form->log, (std::vector<std::string>{"click One 1", "click One 0"}));
}

TEST_F(Win32Framework, EditHasNoLengthLimit) {
    const std::string longText(100000, 'x');
    form->Edit1->SetText(longText);
    EXPECT_EQ(form->Edit1->Text().size(), longText.size());
    // An edit's limit holds for typing, not for text set by code, so the long text coming back
    // whole does not show that the limit was raised. The control is therefore asked for it
    // directly.
    EXPECT_GE(SendMessageW(form->Edit1->Native().hwnd, EM_GETLIMITTEXT, 0, 0), 0x7FFFFFFE);
    // The two characters take 2 and 3 bytes in UTF-8 but one UTF-16 unit each in the control, so a
    // conversion missing in either direction would show.
    form->Edit1->SetText("ä€");
    EXPECT_EQ(form->Edit1->Text(), "ä€") << "UTF-8 both ways";
}

TEST_F(Win32Framework, DisablingTheGroupBoxDisablesItsControls) {
    form->Two->SetEnabled(false);
    form->Group->SetEnabled(false);
    // IsWindowEnabled looks at the window's own state and not at its parent's, so disabling the
    // group box has to reach the window of each control in it.
    for (TControl* c :
         {static_cast<TControl*>(form->One), static_cast<TControl*>(form->Two), static_cast<TControl*>(form->Edit2)}) {
        EXPECT_FALSE(c->Enabled());
        EXPECT_FALSE(IsWindowEnabled(c->Native().hwnd));
    }
    // Two was disabled by itself before the group was. Its own setting must be kept apart from the
    // group's, or this call would switch it on as well.
    form->Group->SetEnabled(true);
    EXPECT_TRUE(form->One->Enabled());
    EXPECT_TRUE(IsWindowEnabled(form->One->Native().hwnd));
    EXPECT_TRUE(IsWindowEnabled(form->Edit2->Native().hwnd));
    EXPECT_FALSE(form->Two->Enabled()) << "disabled on its own, it stays so";
    EXPECT_FALSE(IsWindowEnabled(form->Two->Native().hwnd));
}

TEST_F(Win32Framework, ReportsGoThroughTheHookWithTitleAndFullStop) {
    std::vector<std::tuple<MessageKind, std::string, std::string>> shown;
    Application->SetMessageBoxHook(
        [&](MessageKind kind, const String& caption, const String& text) { shown.emplace_back(kind, caption, text); });
    // Texts ending in a letter or a digit get a full stop; those ending in "!", "." or "-" stay as
    // they are.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Kaputt", "Kaputt."}, {"Halt!", "Halt!"},        {"Ende.", "Ende."},
        {"Größe", "Größe."},   {"Fehler 7", "Fehler 7."}, {"Wert -", "Wert -"},
    };
    for (const auto& [message, text] : cases) Guarded([&] { throw Exception(message); });
    Guarded([] { throw EAbort(); });
    ShowWarning("Com2 kann nicht geöffnet werden !!!!");
    // The six exceptions give six reports and the warning one more, seven in all. EAbort passes
    // through Guarded without a report.
    ASSERT_EQ(shown.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(shown[i], std::make_tuple(MessageKind::Error, std::string("Quilbe in Arbeit"), cases[i].second));
    EXPECT_EQ(shown.back(), std::make_tuple(MessageKind::Warning, std::string("Warnung"),
                                            std::string("Com2 kann nicht geöffnet werden !!!!")));
}

TEST_F(Win32Framework, ReportAsideTakesNeitherActivationNorFocus) {
    TReport report = Application->ReportAside(Exception("Der Port ist weg"));
    input::Settle();
    EXPECT_TRUE(report.IsOpen());
    EXPECT_TRUE(form->Active());
    EXPECT_EQ(focused(), form->Edit1);
    HWND box = FindWindowW(L"QuilbeReport", L"Quilbe in Arbeit");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(IsWindowVisible(box));
    // The caret is put behind "e1" so that the typed character is appended. The key X without
    // Shift gives a small letter, hence "e1x".
    SendMessageW(form->Edit1->Native().hwnd, EM_SETSEL, 2, 2);
    input::Press('X');
    EXPECT_EQ(form->Edit1->Text(), "e1x") << "typing goes on into the form";
    PostMessageW(box, WM_CLOSE, 0, 0);
    input::Settle();
    EXPECT_FALSE(report.IsOpen());
}

// The modal box, looked at from a timer inside its own loop while the form is blocked, then closed.
struct SeenBox {
    // The test fills in this field before the box opens; lookAtBox fills in the others. If no box
    // was met, found stays false, which tells that case apart from wrong figures.
    HWND form = nullptr;
    RECT rect{};
    bool found = false;
    bool formBlocked = false;
    wchar_t caption[64] = {};
};
// A timer procedure gets no data of the caller's, so the current SeenBox is passed through this
// pointer. It must be set before the timer starts.
SeenBox* seen = nullptr;

// Runs from the box's own message loop, before ShowMessageBox has returned. While there is no box
// the timer stays on and tries again at the next tick; once found, the timer is stopped first, so
// the look is taken once. Esc is posted rather than sent, so that the loop handles it after this
// function has returned.
void CALLBACK lookAtBox(HWND, UINT, UINT_PTR id, DWORD) {
    HWND box = FindWindowW(L"QuilbeReport", nullptr);
    if (!box) return;
    KillTimer(nullptr, id);
    seen->found = true;
    seen->formBlocked = !IsWindowEnabled(seen->form);
    GetWindowRect(box, &seen->rect);
    GetWindowTextW(box, seen->caption, 64);
    // Closed by Esc, as the cancel button.
    PostMessageW(GetFocus(), WM_KEYDOWN, VK_ESCAPE, 0);
}

TEST_F(Win32Framework, TheModalBoxesAreCentredAndFitTheScreen) {
    // 20000 letters without a space leave no gap to break at, and 401 line breaks make the text
    // taller than a usual screen, so this box must both wrap and cut.
    const std::string longText = std::string(20000, 'x') + "\n" + std::string(400, '\n') + "Ende";
    const struct {
        MessageKind kind;
        std::string caption;
        std::string text;
    } cases[] = {
        {MessageKind::Warning, "Warnung", "Com2 kann nicht geöffnet werden !!!!"},
        {MessageKind::Error, "Quilbe in Arbeit", longText},
    };
    const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
    const int screenHeight = GetSystemMetrics(SM_CYSCREEN);
    for (const auto& c : cases) {
        SeenBox box;
        box.form = form->Native().hwnd;
        seen = &box;
        // Must come before ShowMessageBox, which does not return until the box is closed. Without
        // a window the system picks the timer's id itself, and lookAtBox stops the timer by the id
        // it is handed.
        SetTimer(nullptr, 0, 50, lookAtBox);
        Application->ShowMessageBox(c.kind, c.caption, c.text);
        ASSERT_TRUE(box.found) << c.caption;
        EXPECT_EQ(detail::Narrow(box.caption), c.caption);
        EXPECT_TRUE(box.formBlocked) << "the form takes no input meanwhile";
        const RECT& r = box.rect;
        EXPECT_GE(r.left, 0) << c.caption;
        EXPECT_GE(r.top, 0) << c.caption;
        EXPECT_LE(r.right, screenWidth) << c.caption;
        EXPECT_LE(r.bottom, screenHeight) << c.caption;
        EXPECT_EQ(r.left, (screenWidth - (r.right - r.left)) / 2);
        EXPECT_EQ(r.top, (screenHeight - (r.bottom - r.top)) / 2);
        EXPECT_TRUE(form->Active()) << "active again afterwards";
        EXPECT_TRUE(IsWindowEnabled(form->Native().hwnd));
    }
    seen = nullptr;
}

TEST_F(Win32Framework, FitTextBreaksAndCutsToTheRoom) {
    HDC dc = GetDC(nullptr);
    SelectObject(dc, detail::LayoutFont());
    const std::wstring word(400, L'w');
    // With at most 100 letters to a line the long word alone needs four lines, so the whole text
    // needs six or more and only three are allowed. The first stays whole, and the other two hold
    // pieces of the word.
    const std::wstring fitted = detail::FitText(dc, L"a few words\n" + word + L"\nlast", 100, 3);
    ReleaseDC(nullptr, dc);
    std::vector<std::wstring> lines;
    // Splits at the line breaks and keeps the last piece, which has none behind it: find then
    // gives npos, substr stops at the end of the text, and the loop ends.
    for (std::size_t at = 0;;) {
        const std::size_t end = fitted.find(L'\n', at);
        lines.push_back(fitted.substr(at, end - at));
        if (end == std::wstring::npos) break;
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], L"a few words");
    EXPECT_EQ(lines[2].back(), wchar_t{0x2026}) << "cut, with an ellipsis";
    for (const std::wstring& line : lines) EXPECT_LE(line.size(), 100u);
}

TEST_F(Win32Framework, MinimisingTakesTheOtherFormsAlongAndBack) {
    // The test form is not the main form here: make one that is.
    form.reset();
    TForm* previousMain = Application->MainForm();
    ASSERT_EQ(previousMain, nullptr);
    // Made and shown before the other form, once the fixture's form is gone and no main form is
    // left. The rest of the test relies on this one being the main form.
    TestForm main;
    TForm other(bsDialog);
    other.SetClientSize(100, 50);
    main.Show();
    other.Show();
    input::Settle();
    EXPECT_EQ(Application->MainForm(), &main);
    Application->Minimize();
    input::Settle();
    EXPECT_TRUE(main.Minimized());
    EXPECT_FALSE(other.Visible());
    main.Show();
    input::Settle();
    EXPECT_FALSE(main.Minimized());
    EXPECT_TRUE(other.Visible());
    EXPECT_TRUE(main.Active());

    // Its minimise box minimises the application in the same way.
    SendMessageW(main.Native().hwnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    input::Settle();
    EXPECT_TRUE(main.Minimized());
    EXPECT_FALSE(other.Visible());
    // The second way back: the application's window is restored instead of the form being shown,
    // and both forms must return just the same.
    ShowWindow(detail::ApplicationWindow(), SW_RESTORE);
    input::Settle();
    EXPECT_FALSE(main.Minimized());
    EXPECT_TRUE(other.Visible());

    // Closing the main form ends the program; closing another only hides it.
    PostMessageW(other.Native().hwnd, WM_CLOSE, 0, 0);
    input::Settle();
    EXPECT_FALSE(other.Visible());
    EXPECT_FALSE(Application->Terminated());
    PostMessageW(main.Native().hwnd, WM_CLOSE, 0, 0);
    input::Settle();
    EXPECT_TRUE(Application->Terminated());
    EXPECT_EQ(Application->Run(), 0) << "a terminated loop returns at once";
}

TEST_F(Win32Framework, StayOnTopKeepsPlaceAndFocus) {
    form->Apply->SetFocus();
    input::Settle();
    const TRect before = form->Bounds();
    // The change of style must not be noticeable otherwise: same place, same focused control,
    // still active. The test goes both ways, setting the topmost bit and taking it off again.
    form->SetFormStyle(fsStayOnTop);
    input::Settle();
    EXPECT_TRUE(GetWindowLongPtrW(form->Native().hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
    EXPECT_EQ(form->Bounds(), before);
    EXPECT_EQ(focused(), form->Apply);
    EXPECT_TRUE(form->Active());
    form->SetFormStyle(fsNormal);
    input::Settle();
    EXPECT_FALSE(GetWindowLongPtrW(form->Native().hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
    EXPECT_EQ(focused(), form->Apply);
}

TEST_F(Win32Framework, CallQueueRunsPostsFromAnyThreadInOrder) {
    std::vector<int> ran;
    {
        // Lives in an inner block while the results are kept outside, so that the queue can be
        // destroyed with a call still waiting and the count checked afterwards.
        TCallQueue queue;
        std::thread poster([&] {
            // The number is captured by value, since the loop has moved on by the time the call
            // runs. The thread itself only posts; the vector has no lock.
            for (int i = 0; i < 100; ++i) queue.Post([&ran, i] { ran.push_back(i); });
        });
        // Joined before the messages are handled, so that all 100 calls have been posted when
        // Settle begins.
        poster.join();
        input::Settle();
        ASSERT_EQ(ran.size(), 100u);
        for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
        // No Settle follows inside the block, so this call is still waiting when the queue is
        // destroyed. If it ran later, the count would be 101.
        queue.Post([&ran] { ran.push_back(-1); });
    }
    input::Settle();
    EXPECT_EQ(ran.size(), 100u) << "a call pending at destruction is dropped";
}

} // namespace
