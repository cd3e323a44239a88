// SPDX-License-Identifier: MIT
// The standard controls over the system's own window classes: BUTTON for
// push buttons, check boxes and the group box, EDIT, STATIC, and a panel
// class of ours that draws its bevels.
#include "platform/vcl/StdCtrls.h"

#include "platform/vcl/win32/Native.h"

namespace vcl {

namespace detail {

namespace {

// Every child control hears of its focus here; a container also passes on
// its children's notifications, which the system sends to the parent.
LRESULT CALLBACK controlProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id, DWORD_PTR data) {
    // The pointer given by MakeChild. The Native destroys its window in its own destructor, so it
    // is still there for the messages sent during that destruction.
    auto* native = reinterpret_cast<Native*>(data);
    switch (message) {
    // The system's handling runs first, so the control has its caret or focus mark before the form
    // hears of the move. `control` is null outside the control's lifetime, and then nobody is
    // told.
    case WM_SETFOCUS: {
        const LRESULT result = DefSubclassProc(hwnd, message, wParam, lParam);
        if (native->control)
            if (TForm* form = FormOf(hwnd)) form->FocusMoved(native->control);
        return result;
    }
    case WM_LBUTTONDBLCLK:
        // With BS_NOTIFY the system reports a second quick click as a double
        // click instead of clicking: every click counts here.
        if (native->kind == Kind::Button || native->kind == Kind::CheckBox)
            return DefSubclassProc(hwnd, WM_LBUTTONDOWN, wParam, lParam);
        break;
    // The group box is a BUTTON window that has to serve as a container, so it answers for its
    // children as a panel does. For the other kinds these messages go on to the system's class.
    case WM_ERASEBKGND:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
        if (LRESULT result = 0; native->kind == Kind::GroupBox && ContainerColours(hwnd, message, wParam, result))
            return result;
        break;
    case WM_COMMAND:
        // A zero lParam means a menu or an accelerator rather than a control, so there is no child
        // to pass on.
        if (native->kind == Kind::GroupBox && lParam) {
            ChildCommand(reinterpret_cast<HWND>(lParam), HIWORD(wParam));
            return 0;
        }
        break;
    // The subclass must be taken off before the window is gone; the message then still goes on to
    // the system's class.
    case WM_NCDESTROY: RemoveWindowSubclass(hwnd, controlProc, id); break;
    default: break;
    }
    return DefSubclassProc(hwnd, message, wParam, lParam);
}

LRESULT CALLBACK panelProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Asked first, so the background is erased there and WM_PAINT has only the bevels to draw.
    if (LRESULT result = 0; ContainerColours(hwnd, message, wParam, result)) return result;
    switch (message) {
    case WM_COMMAND:
        if (lParam) ChildCommand(reinterpret_cast<HWND>(lParam), HIWORD(wParam));
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        RECT r;
        GetClientRect(hwnd, &r);
        if (Native* native = NativeOf(hwnd)) {
            // Outer bevel, then the inner one inside it, a pixel each.
            const auto edge = [](int cut, UINT lowered, UINT raised) -> UINT {
                // Any other cut gives 0, and no edge is drawn for it.
                return cut == bvLowered ? lowered : cut == bvRaised ? raised : 0;
            };
            const UINT outer = edge(native->outerBevel, BDR_SUNKENOUTER, BDR_RAISEDOUTER);
            if (outer) {
                // BF_ADJUST shrinks `r` by the edge just drawn: a client area of 100 by 50 becomes
                // 1,1 to 99,49, and the inner bevel lands inside the outer one. Without an outer
                // bevel `r` is unchanged and the inner one runs along the border.
                DrawEdge(dc, &r, outer, BF_RECT | BF_ADJUST);
            }
            const UINT inner = edge(native->innerBevel, BDR_SUNKENOUTER, BDR_RAISEDOUTER);
            if (inner) DrawEdge(dc, &r, inner, BF_RECT);
        }
        EndPaint(hwnd, &ps);
        return 0;
    }
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

} // namespace

// In each message answered here wParam is the device context to paint or set up. `result` is left
// alone when the answer is false, and the caller then goes on with its own handling.
bool ContainerColours(HWND hwnd, UINT message, WPARAM wParam, LRESULT& result) {
    auto* dc = reinterpret_cast<HDC>(wParam);
    switch (message) {
    case WM_ERASEBKGND: {
        // The group box paints no background of its own, and its parent
        // leaves the place to it.
        RECT r;
        GetClientRect(hwnd, &r);
        FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
        // Nonzero tells the system that the background has been erased.
        result = 1;
        return true;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
        // The colour behind the text has to match the brush returned below, or the text would
        // stand in a patch of another shade. The brush belongs to the system and must not be
        // deleted.
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
        result = reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
        return true;
    default: return false;
    }
}

// The window starts at no size at the parent's corner. The steps are in order: NativeOf finds
// nothing until the property is set, so messages during creation reach no Native. The `control`
// pointer is still null on return.
std::unique_ptr<Native> MakeChild(Kind kind, TWinControl* parent, const wchar_t* windowClass, DWORD style,
                                  DWORD exStyle, const String& caption) {
    auto native = std::make_unique<Native>(kind);
    native->hwnd = CreateWindowExW(exStyle, windowClass, Wide(caption).c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 0,
                                   0, parent->Native().hwnd, nullptr, Module(), nullptr);
    // On this path `hwnd` is null, so the Native's destructor has no window to destroy.
    if (!native->hwnd) throw Exception("a control's window could not be made");
    SetPropW(native->hwnd, L"quilbe.native", native.get());
    SendMessageW(native->hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(LayoutFont()), FALSE);
    // A label is left to its STATIC class, and a panel has a window procedure of its own in
    // panelProc.
    if (kind != Kind::Label && kind != Kind::Panel)
        SetWindowSubclass(native->hwnd, controlProc, 1, reinterpret_cast<DWORD_PTR>(native.get()));
    return native;
}

// Reached from the WM_COMMAND of the direct parent. The extra notifications that BS_NOTIFY brings,
// such as focus changes, are dropped by the test for BN_CLICKED. The casts below rely on `kind`
// matching the class whose constructor called MakeChild.
void ChildCommand(HWND child, WORD code) {
    Native* native = NativeOf(child);
    if (!native || !native->control || code != BN_CLICKED) return;
    if (native->kind == Kind::Button) {
        static_cast<TButton*>(native->control)->Click();
    } else if (native->kind == Kind::CheckBox) {
        auto* box = static_cast<TCheckBox*>(native->control);
        // The system has toggled the mark already.
        const bool checked = SendMessageW(child, BM_GETCHECK, 0, 0) == BST_CHECKED;
        // OnClick reports a change of the mark, not a click as such: from false, a click makes the
        // window report BST_CHECKED, which differs, so the new state is stored and reported. It is
        // stored before the handler runs, so a handler that calls SetChecked starts from the right
        // state.
        if (checked != native->checked) {
            native->checked = checked;
            if (box->OnClick) Guarded([box] { box->OnClick(box); });
        }
    }
}

} // namespace detail

using detail::Kind;
using detail::MakeChild;

TButton::TButton(TWinControl* parent, const String& caption)
    : TWinControl(parent,
                  MakeChild(Kind::Button, parent, L"BUTTON", WS_TABSTOP | BS_PUSHBUTTON | BS_NOTIFY, 0, caption)) {}

void TButton::SetDefault(bool isDefault) {
    default_ = isDefault;
    // BM_SETSTYLE replaces the button's style bits, so BS_NOTIFY has to be given again or it would
    // be lost. The final TRUE redraws the button.
    SendMessageW(Native().hwnd, BM_SETSTYLE,
                 static_cast<WPARAM>((isDefault ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON) | BS_NOTIFY), TRUE);
}

// The common end of a mouse click, which comes through ChildCommand, and of Enter and the access
// keys, which come from PreTranslate. Enter can reach a default button that is disabled, so the
// state is checked here and not left to the window.
void TButton::Click() {
    if (!Enabled() || !OnClick) return;
    Guarded([this] { OnClick(this); });
}

TCheckBox::TCheckBox(TWinControl* parent, const String& caption)
    : TWinControl(parent,
                  MakeChild(Kind::CheckBox, parent, L"BUTTON", WS_TABSTOP | BS_AUTOCHECKBOX | BS_NOTIFY, 0, caption)) {}

// Read from the window, which is ahead of Native's `checked` between the user's click and its
// notification.
bool TCheckBox::Checked() const {
    return SendMessageW(Native().hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// BM_SETCHECK sends no BN_CLICKED, so OnClick is called from here, for changes made by code as
// well as by the access key. Setting the state it already has does nothing and calls no handler.
void TCheckBox::SetChecked(bool checked) {
    if (Checked() == checked) return;
    SendMessageW(Native().hwnd, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
    Native().checked = checked;
    if (OnClick) Guarded([this] { OnClick(this); });
}

// ES_AUTOHSCROLL lets the text run past the visible width. A limit of 0 in EM_SETLIMITTEXT means
// the largest the control allows, not an empty edit.
TEdit::TEdit(TWinControl* parent)
    : TWinControl(parent, MakeChild(Kind::Edit, parent, L"EDIT", WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, "")) {
    // The system's default of 32,767 characters would drop what a long scan types.
    SendMessageW(Native().hwnd, EM_SETLIMITTEXT, 0, 0);
}

String TEdit::Text() const {
    return Caption();
}

void TEdit::SetText(const String& value) {
    SetCaption(value);
}

TLabel::TLabel(TWinControl* parent, const String& caption)
    : TControl(parent, MakeChild(Kind::Label, parent, L"STATIC", SS_LEFT, 0, caption)) {
    SetCaption(caption);
}

// The place is in layout pixels: at 120 dpi a left of 8 becomes 8 * 120 / 96 = 10. SWP_NOSIZE
// makes the two zeros for the size count for nothing.
void TLabel::SetPlace(int left, int top) {
    SetWindowPos(Native().hwnd, nullptr, detail::Scale(left), detail::Scale(top), 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    SetCaption(Caption());
}

namespace {

// The callback runs once per matching font and returns 0 to stop at the first. DEFAULT_CHARSET
// accepts every character set. The name is cut to the 31 characters that lfFaceName holds beside
// its terminator.
bool fontFamilyExists(const std::wstring& family) {
    LOGFONTW wanted{};
    wanted.lfCharSet = DEFAULT_CHARSET;
    lstrcpynW(wanted.lfFaceName, family.c_str(), LF_FACESIZE);
    bool found = false;
    HDC dc = GetDC(nullptr);
    EnumFontFamiliesExW(
        dc, &wanted,
        [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM out) -> int {
            *reinterpret_cast<bool*>(out) = true;
            return 0;
        },
        reinterpret_cast<LPARAM>(&found), 0);
    ReleaseDC(nullptr, dc);
    return found;
}

} // namespace

void TLabel::SetFont(const TFont& spec) {
    std::wstring family = L"MS Sans Serif";
    for (const String& name : spec.families) {
        if (fontFamilyExists(detail::Wide(name))) {
            family = detail::Wide(name);
            break;
        }
    }
    if (!spec.families.empty() && family == L"MS Sans Serif") family = detail::Wide(spec.families.front());
    // A negative height asks for the height of the characters without the internal leading: 20
    // layout pixels at 120 dpi give -25.
    HFONT font = CreateFontW(-detail::Scale(spec.pixelHeight), 0, 0, 0, spec.bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE,
                             FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                             DEFAULT_PITCH | FF_SWISS, family.c_str());
    SendMessageW(Native().hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    // The old font is deleted only after the label has the new one, since a window keeps using the
    // handle it was given. Native owns the new font and deletes it at the end.
    if (Native().font) DeleteObject(Native().font);
    Native().font = font;
    SetCaption(Caption());
}

// The bevels are stored after the window exists, yet in time: panelProc reads them at each
// WM_PAINT, and the window has no size to paint when it is made. WS_CLIPSIBLINGS keeps the panel
// from painting over siblings that overlap it.
TPanel::TPanel(TWinControl* parent, TBevelCut outer, TBevelCut inner)
    : TWinControl(parent,
                  MakeChild(Kind::Panel, parent, detail::WindowClass(L"QuilbePanel", detail::panelProc, COLOR_BTNFACE),
                            WS_CLIPSIBLINGS, 0, "")) {
    Native().outerBevel = outer;
    Native().innerBevel = inner;
}

// Without WS_TABSTOP, unlike the button, check box and edit. controlProc gives this window its
// colours and passes on its children's clicks.
TGroupBox::TGroupBox(TWinControl* parent, const String& caption)
    : TWinControl(parent, MakeChild(Kind::GroupBox, parent, L"BUTTON", BS_GROUPBOX, 0, caption)) {}

} // namespace vcl
