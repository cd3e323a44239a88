// SPDX-License-Identifier: MIT
// The program's main window over Win32 under wine: its layout and start
// state, the same figures as on every platform, and its keyboard order with
// real key events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Input.h"
#include "shell/About.h"
#include "shell/Unit1.h"

// Stands outside the unnamed namespace on purpose: in there it would be a different type from a
// TForm1Access that other code names at global scope, for instance in a friend declaration.
struct TForm1Access {
    static std::int32_t PortNo(const TForm1& form) { return form.PortNo; }
};

namespace {

using vcl::TControl;

class Win32MainWindow : public testing::Test {
protected:
    // The main form is active here without a call of Show. It is given a plain pointer to the
    // dialog, and the fixture stays the owner of both.
    void SetUp() override {
        form = std::make_unique<TForm1>();
        about = std::make_unique<TAboutBox>();
        form->SetInfoDialog(about.get());
        input::Settle();
        ASSERT_TRUE(form->Active());
    }
    void TearDown() override {
        about.reset();
        form.reset();
        input::Settle();
    }
    TControl* focused() const {
        vcl::detail::Native* native = vcl::detail::NativeOf(GetFocus());
        return native ? native->control : nullptr;
    }
    // An ASSERT needs a function that returns void, and its failure leaves only this helper: the
    // calling test goes on with its next line.
    void focus(TControl* control) {
        control->SetFocus();
        input::Settle();
        ASSERT_EQ(focused(), control);
    }
    std::unique_ptr<TForm1> form;
    std::unique_ptr<TAboutBox> about;
};

struct Place {
    const char* name;
    // A function instead of a pointer to the control, because the table is built before there is a
    // form. The control is looked up in the form of the running test.
    TControl* (*get)(TForm1&);
    // Tells which parent to expect, GroupBox1 or the form itself. The bounds below count from that
    // parent: Edit2 at 96, 240 lies within a box that itself starts at 216, 48.
    bool inPanel;
    vcl::TRect bounds;
    const char* caption;
};

// A lambda without captures converts to a plain function pointer. The return type is spelled out
// because the members are of different classes and the rows need one common type.
#define CONTROL(member) [](TForm1& f) -> TControl* { return f.member; }

// Captions are compared with their ampersands, which set the access keys: Start has S, so Stop
// uses its second letter. For Edit2 the caption is the text in the field.
const Place kPlaces[] = {
    {"Edit1", CONTROL(Edit1), false, {64, 8, 273, 21}, ""},
    {"MinButton", CONTROL(MinButton), false, {16, 152, 121, 25}, "&Minimieren"},
    {"GroupBox1", CONTROL(GroupBox1), false, {216, 48, 185, 273}, "Settings"},
    {"Start", CONTROL(Start), false, {16, 64, 121, 25}, "&Start"},
    {"Stop", CONTROL(Stop), false, {16, 96, 121, 25}, "S&top"},
    {"Button1", CONTROL(Button1), false, {16, 216, 121, 25}, "&Info"},
    {"bd96", CONTROL(bd96), true, {8, 88, 81, 17}, "9600 Baud"},
    {"bd192", CONTROL(bd192), true, {96, 88, 81, 17}, "19200 Baud"},
    {"Port1", CONTROL(Port1), true, {8, 24, 57, 17}, "COM 1"},
    {"Port2", CONTROL(Port2), true, {96, 24, 57, 17}, "COM 2"},
    {"Bit7", CONTROL(Bit7), true, {8, 152, 49, 17}, "7 Bit"},
    {"Bit8", CONTROL(Bit8), true, {8, 128, 49, 17}, "8 Bit"},
    {"Stop1", CONTROL(Stop1), true, {96, 128, 65, 17}, "1 Stop"},
    {"Stop2", CONTROL(Stop2), true, {96, 152, 57, 17}, "2 Stop"},
    {"ParE", CONTROL(ParE), true, {8, 208, 97, 17}, "Parity Even"},
    {"ParN", CONTROL(ParN), true, {8, 184, 97, 17}, "Parity None"},
    {"Edit2", CONTROL(Edit2), true, {96, 240, 49, 21}, "0"},
    {"bd24", CONTROL(bd24), true, {8, 64, 81, 17}, "2400 Baud"},
    {"bd48", CONTROL(bd48), true, {96, 64, 73, 17}, "4800 Baud"},
};

TEST_F(Win32MainWindow, ControlsSitWhereTheLayoutPutsThem) {
    EXPECT_EQ(form->Caption(), "Quilbe");
    EXPECT_EQ(form->Bounds().width, 409);
    EXPECT_EQ(form->Bounds().height, 335);
    const LONG_PTR style = GetWindowLongPtrW(form->Native().hwnd, GWL_STYLE);
    EXPECT_FALSE(style & WS_THICKFRAME) << "fixed size";
    EXPECT_FALSE(style & WS_MAXIMIZEBOX);
    EXPECT_TRUE(style & WS_MINIMIZEBOX);
    EXPECT_TRUE(style & WS_SYSMENU);
    for (const Place& p : kPlaces) {
        TControl* c = p.get(*form);
        EXPECT_EQ(c->Parent(), p.inPanel ? static_cast<vcl::TWinControl*>(form->GroupBox1) : form.get()) << p.name;
        EXPECT_EQ(c->Bounds(), p.bounds) << p.name;
        EXPECT_EQ(c->Caption(), p.caption) << p.name;
        // Compares two truth values: the hint must be empty for each control in the table except
        // Edit2, and must not be empty there.
        EXPECT_EQ(c->Hint().empty(), c != form->Edit2) << p.name;
    }
    // For the labels only the corner is compared with fixed figures, as the size of a text depends
    // on the font.
    EXPECT_EQ(form->Label1->Bounds().left, 16);
    EXPECT_EQ(form->Label1->Bounds().top, 288);
    EXPECT_EQ(form->verz->Bounds().left, 152);
    EXPECT_EQ(form->verz->Bounds().top, 244);
    EXPECT_EQ(form->verz->Caption(), "msec");
    EXPECT_GT(form->verz->Bounds().width, 0) << "sized to its text";
    EXPECT_EQ(form->Edit2->Hint(), "Verzögerung zwischen den Zeichen.Der Wert kann zwischen 0 und 500 gewählt werden");

    // The tooltip the system shows: the delay field's, and no other.
    HWND tooltip = form->Native().tooltip;
    ASSERT_NE(tooltip, nullptr);
    EXPECT_EQ(SendMessageW(tooltip, TTM_GETTOOLCOUNT, 0, 0), 1);
    wchar_t text[200] = {};
    // The tooltip finds a tool by its window and id together, and the id here is the handle of the
    // edit. Should it find none, the zeroed buffer stays empty and the comparison with the hint
    // fails.
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.hwnd = form->Native().hwnd;
    tool.uId = reinterpret_cast<UINT_PTR>(form->Edit2->Native().hwnd);
    tool.lpszText = text;
    SendMessageW(tooltip, TTM_GETTEXTW, 200, reinterpret_cast<LPARAM>(&tool));
    EXPECT_EQ(vcl::detail::Narrow(text), form->Edit2->Hint());
}

TEST_F(Win32MainWindow, StartsIdleWithTheStartSettings) {
    EXPECT_TRUE(form->Visible());
    EXPECT_FALSE(form->Minimized());
    EXPECT_EQ(focused(), form->Edit1);
    EXPECT_TRUE(form->Edit1->Text().empty());
    EXPECT_FALSE(form->MinButton->Enabled());
    EXPECT_FALSE(IsWindowEnabled(form->MinButton->Native().hwnd));
    for (TControl* c : {static_cast<TControl*>(form->Start), static_cast<TControl*>(form->Stop),
                        static_cast<TControl*>(form->Button1), static_cast<TControl*>(form->GroupBox1)})
        EXPECT_TRUE(c->Enabled()) << c->Caption();
    EXPECT_EQ(form->FormStyle(), vcl::fsNormal);
    EXPECT_FALSE(GetWindowLongPtrW(form->Native().hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST);
    // One box of each kind is marked: port, speed, data bits, stop bits, parity. The next list
    // holds the remaining ones, and the component's own values further down must match the marked
    // boxes.
    for (vcl::TCheckBox* b : {form->Port1, form->bd96, form->Bit8, form->Stop1, form->ParN})
        EXPECT_TRUE(b->Checked()) << b->Caption();
    for (vcl::TCheckBox* b : {form->Port2, form->bd24, form->bd48, form->bd192, form->Bit7, form->Stop2, form->ParE})
        EXPECT_FALSE(b->Checked()) << b->Caption();
    EXPECT_EQ(form->Edit2->Text(), "0");
    EXPECT_EQ(TForm1Access::PortNo(*form), 1);
    const vacomm::TVaComm& c = *form->VaComm1;
    EXPECT_FALSE(c.Active());
    EXPECT_EQ(c.PortNum(), 1);
    EXPECT_EQ(c.Baudrate(), vacomm::br9600);
    EXPECT_EQ(c.Databits(), vacomm::db8);
    EXPECT_EQ(c.Stopbits(), vacomm::sb1);
    EXPECT_EQ(c.Parity(), vacomm::paNone);
    EXPECT_FALSE(about->Visible());

    // The taskbar entry: the application's window owns the main window, under
    // the application's title, with the program's icon.
    HWND owner = GetWindow(form->Native().hwnd, GW_OWNER);
    ASSERT_NE(owner, nullptr);
    wchar_t title[64] = {};
    GetWindowTextW(owner, title, 64);
    EXPECT_STREQ(title, L"Quilbe in Arbeit");
    EXPECT_NE(SendMessageW(form->Native().hwnd, WM_GETICON, ICON_BIG, 0), 0) << "the icon resource \"quilbe\"";
}

TEST_F(Win32MainWindow, IsCentredOnTheScreenAtItsFirstShowingOnly) {
    RECT frame;
    GetWindowRect(form->Native().hwnd, &frame);
    EXPECT_EQ(frame.left, std::max(0L, (GetSystemMetrics(SM_CXSCREEN) - (frame.right - frame.left)) / 2));
    EXPECT_EQ(frame.top, std::max(0L, (GetSystemMetrics(SM_CYSCREEN) - (frame.bottom - frame.top)) / 2));
    // Moved away from the middle, so that a second centring would show. The flags make the call
    // ignore the size and the window order given as zeros.
    SetWindowPos(form->Native().hwnd, nullptr, 10, 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    vcl::Application->Minimize();
    input::Settle();
    form->Show();
    input::Settle();
    GetWindowRect(form->Native().hwnd, &frame);
    EXPECT_EQ(frame.left, 10);
    EXPECT_EQ(frame.top, 20);
    EXPECT_FALSE(form->Minimized());
}

TEST_F(Win32MainWindow, TabWalksTheKeyboardOrderSkippingDisabledControls) {
    // Starts behind Edit1, which has the focus at first, and ends there after 17 steps, so the
    // wrap is checked too. MinButton is missing because it is disabled at the start.
    const std::vector<TControl*> forward{form->bd96,  form->bd192, form->Port1, form->Port2,   form->Bit7,  form->Bit8,
                                         form->Stop1, form->Stop2, form->ParE,  form->ParN,    form->Edit2, form->bd24,
                                         form->bd48,  form->Start, form->Stop,  form->Button1, form->Edit1};
    for (TControl* expected : forward) {
        input::Press(VK_TAB);
        // ASSERT rather than EXPECT: a step goes on from the one before, so after one wrong stop
        // the rest would tell nothing.
        ASSERT_EQ(focused(), expected) << expected->Caption();
    }
    input::Press(VK_TAB, {VK_SHIFT});
    EXPECT_EQ(focused(), form->Button1);
    input::Press(VK_TAB, {VK_CONTROL});
    EXPECT_EQ(focused(), form->Button1) << "Ctrl+Tab does not move";
    // The panel's boxes took their values as the focus entered them.
    EXPECT_EQ(form->VaComm1->Baudrate(), vacomm::br4800);
    EXPECT_EQ(form->VaComm1->Stopbits(), vacomm::sb2);
    EXPECT_EQ(form->VaComm1->PortNum(), 1);
}

struct ArrowRow {
    const char* name;
    TControl* (*from)(TForm1&);
    WORD key;
    std::initializer_list<WORD> held;
    TControl* (*to)(TForm1&);
};

// Start and Button1 are siblings of the group box, so arrows can land on the box itself, and Right
// from Button1 wraps to Edit1. Inside the panel the wrap stays inside: Down from bd48 leads to
// bd96. Only Alt stops the movement.
const ArrowRow kArrowRows[] = {
    {"Up from Start", CONTROL(Start), VK_UP, {}, CONTROL(GroupBox1)},
    {"Up from the panel", CONTROL(GroupBox1), VK_UP, {}, CONTROL(Edit1)},
    {"Right from Button1", CONTROL(Button1), VK_RIGHT, {}, CONTROL(Edit1)},
    {"Left from Button1", CONTROL(Button1), VK_LEFT, {}, CONTROL(Stop)},
    {"Down from bd48", CONTROL(bd48), VK_DOWN, {}, CONTROL(bd96)},
    {"Right from ParN", CONTROL(ParN), VK_RIGHT, {}, CONTROL(Edit2)},
    {"Right in Edit2", CONTROL(Edit2), VK_RIGHT, {}, CONTROL(Edit2)},
    {"Shift+Up from Start", CONTROL(Start), VK_UP, {VK_SHIFT}, CONTROL(GroupBox1)},
    {"Ctrl+Down from bd48", CONTROL(bd48), VK_DOWN, {VK_CONTROL}, CONTROL(bd96)},
    {"Shift+Ctrl+Right from Button1", CONTROL(Button1), VK_RIGHT, {VK_SHIFT, VK_CONTROL}, CONTROL(Edit1)},
    {"Alt+Up from Start", CONTROL(Start), VK_UP, {VK_MENU}, CONTROL(Start)},
    {"Alt+Down from bd48", CONTROL(bd48), VK_DOWN, {VK_MENU}, CONTROL(bd48)},
};

TEST_F(Win32MainWindow, ArrowKeysMoveAmongSiblingsOnly) {
    for (const ArrowRow& row : kArrowRows) {
        // The focus is set anew for each row, so the rows do not depend on one another or on their
        // order.
        focus(row.from(*form));
        input::Press(row.key, row.held);
        EXPECT_EQ(focused(), row.to(*form)) << row.name;
    }
}

struct EditKeyRow {
    const char* name;
    WORD key;
    std::initializer_list<WORD> held;
    DWORD from; // caret in "600" before the key
    DWORD to;   // and after it
};

// Ctrl+Up goes back by a whole word, and "600" is a single word, so the caret lands at 0. The page
// keys start from 1, where a move in either direction would show.
const EditKeyRow kEditKeyRows[] = {
    {"Up", VK_UP, {}, 3, 2},
    {"Down", VK_DOWN, {}, 2, 3},
    {"Ctrl+Up", VK_UP, {VK_CONTROL}, 3, 0},
    {"Down at the end", VK_DOWN, {}, 3, 3},
    {"PageUp", VK_PRIOR, {}, 1, 1},
    {"PageDown", VK_NEXT, {}, 1, 1},
};

TEST_F(Win32MainWindow, KeysInAnEditFieldMoveTheCaretAndKeepTheFocus) {
    form->Edit2->SetText("600");
    focus(form->Edit2);
    HWND edit = form->Edit2->Native().hwnd;
    for (const EditKeyRow& row : kEditKeyRows) {
        SendMessageW(edit, EM_SETSEL, row.from, row.from);
        input::Press(row.key, row.held);
        DWORD start = 0, end = 0;
        SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
        // The end of the selection stands for the caret: without Shift nothing is selected, and
        // start and end are the same.
        EXPECT_EQ(end, row.to) << row.name;
        EXPECT_EQ(focused(), form->Edit2) << row.name;
    }
    // The field's hint allows 0 to 500, so 600 is out of range on purpose. That it is still there
    // shows that no handling on leaving the field has run.
    EXPECT_EQ(form->Edit2->Text(), "600") << "left untidied: the focus never left";
}

TEST_F(Win32MainWindow, InfoByItsAccessKeyShowsTheDialogWithTheFocusOnOk) {
    input::Press('I', {VK_MENU});
    EXPECT_TRUE(about->Visible());
    EXPECT_TRUE(about->Active());
    EXPECT_EQ(focused(), about->OKButton);
    input::Press(VK_ESCAPE);
    EXPECT_TRUE(about->Visible()) << "Esc does nothing: there is no cancel button";
    input::Press(VK_RETURN);
    EXPECT_FALSE(about->Visible()) << "Enter presses OK";
    EXPECT_TRUE(form->Active());
    EXPECT_EQ(focused(), form->Edit1) << "back where it was";

    // Alt+F4 closes the dialog, which only hides it; on the main window it ends the program.
    form->Button1->Click();
    input::Settle();
    ASSERT_TRUE(about->Active());
    input::Press(VK_F4, {VK_MENU});
    EXPECT_FALSE(about->Visible());
    EXPECT_FALSE(vcl::Application->Terminated());
    // The same keys as before, but the dialog is hidden now and the main window is active again,
    // so this time they reach the main window.
    input::Press(VK_F4, {VK_MENU});
    EXPECT_TRUE(vcl::Application->Terminated());
}

} // namespace

namespace {

// The program's version record as the system reads it from the file.
std::string versionField(const std::vector<char>& record, const wchar_t* name) {
    wchar_t path[64];
    // The block's name is language and code page in hexadecimal: 0407 is German and 04E4 is 1252.
    // The fixed part takes 25 characters, which leaves 38 for the name and one for the closing
    // zero.
    swprintf(path, 64, L"\\StringFileInfo\\040704E4\\%ls", name);
    void* value = nullptr;
    UINT length = 0;
    // The value found points into the record and is not a copy, so the record must live until the
    // text has been converted. An absent field gives a marker text, which a failed comparison then
    // prints.
    if (!VerQueryValueW(record.data(), path, &value, &length)) return "<missing>";
    return vcl::detail::Narrow(static_cast<const wchar_t*>(value));
}

TEST(Win32Resources, TheVersionRecordIsInGermanWithCodePage1252) {
    wchar_t file[MAX_PATH];
    // A null module means the running program, so the record read is the one linked into the test
    // program itself.
    GetModuleFileNameW(nullptr, file, MAX_PATH);
    // Without a version record the size is 0, the vector is empty and the next check ends the test
    // before anything is read from it.
    std::vector<char> record(GetFileVersionInfoSizeW(file, nullptr));
    ASSERT_FALSE(record.empty());
    ASSERT_TRUE(GetFileVersionInfoW(file, 0, static_cast<DWORD>(record.size()), record.data()));
    const struct {
        const wchar_t* name;
        const char* value;
    } fields[] = {
        {L"FileVersion", "2.0.0.0"},
        {L"ProductVersion", "2.0"},
        {L"FileDescription", "Quilbe "},
        {L"InternalName", "Quilbe"},
        {L"ProductName", "quilbe"},
        {L"OriginalFilename", "quilbe.exe"},
        {L"Comments", "Nur für Zahlen von 0 bis 9 und Buchstaben von a bis z und A bis Z.Momentan funktionieren keine "
                      "Sonderzeichen."},
        {L"LegalTrademarks", ""},
    };
    for (const auto& f : fields) EXPECT_EQ(versionField(record, f.name), f.value) << vcl::detail::Narrow(f.name);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(record.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00020000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    DWORD* translation = nullptr;
    ASSERT_TRUE(
        VerQueryValueW(record.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
    // The language sits in the low word and the code page in the high word, so read as one number
    // the pair appears the other way round than in the block's name 040704E4.
    EXPECT_EQ(*translation, 0x04E40407u) << "language 0x0407, code page 1252";
}

} // namespace
