// SPDX-License-Identifier: MIT
// What every control does on Win32: place, caption, enabled state, tooltip
// and focus.

#include <utility>

#include "platform/vcl/Forms.h"
#include "platform/vcl/StdCtrls.h"
#include "platform/vcl/win32/Native.h"

namespace vcl {

namespace {

// Carries out the calls of a control on the window handle in its Native, passing places through
// Scale on the way in and Unscale on the way out. Native also keeps the control's own enabled flag
// and hint, while the state of the window itself follows from that flag and those of its parents.
// Hints and focus go through the form, found here at the top of the parent chain; the result is
// null when the topmost control is no form. The form holds the one tooltip window its controls
// share, and its window procedure reads the formFocusAsked flag that SetFocus sets.
TForm* formOf(const TControl* control) {
    const TControl* c = control;
    while (c->Parent()) c = c->Parent();
    return dynamic_cast<TForm*>(const_cast<TControl*>(c));
}

// The label's size follows its text in its font.
void fitLabel(const detail::Native& native) {
    const int length = GetWindowTextLengthW(native.hwnd);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    GetWindowTextW(native.hwnd, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(length));
    HDC dc = GetDC(native.hwnd);
    // A fresh device context has the system font, so the label's own must be selected before
    // measuring.
    HGDIOBJ old = SelectObject(dc, native.font ? native.font : detail::LayoutFont());
    RECT r{0, 0, 0, 0};
    // DT_CALCRECT measures without drawing. An empty caption is measured as a space, which gives
    // the label the height of one line, while its width becomes 0 below.
    DrawTextW(dc, text.empty() ? L" " : text.c_str(), -1, &r, DT_CALCRECT | DT_LEFT | DT_EXPANDTABS);
    SelectObject(dc, old);
    ReleaseDC(native.hwnd, dc);
    SetWindowPos(native.hwnd, nullptr, 0, 0, text.empty() ? 0 : r.right, r.bottom,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

} // namespace

namespace detail {

void ApplyEnabled(TControl* control) {
    EnableWindow(control->Native().hwnd, control->Enabled());
    // A disabled window blocks its children's input but leaves them looking
    // and counting as enabled: they follow it here.
    auto* container = dynamic_cast<TWinControl*>(control);
    // Disabling a form switches its own window alone; the windows of its controls are left as they
    // are.
    if (!container || control->Native().kind == Kind::Form) return;
    for (TControl* child : container->Controls()) ApplyEnabled(child);
}

} // namespace detail

TControl::TControl(TWinControl* parent, std::unique_ptr<detail::Native> native)
    : parent_(parent), native_(std::move(native)) {
    native_->control = this;
    if (parent) {
        parent->owned_.emplace_back(this);
        if (!parent->Enabled()) EnableWindow(native_->hwnd, FALSE);
    }
}

TControl::~TControl() {
    // Runs before native_ is destroyed, so a form's window procedure finds no control for messages
    // that arrive from then on and leaves them to the system.
    native_->control = nullptr;
}

void TControl::SetBounds(int left, int top, int width, int height) {
    HWND hwnd = native_->hwnd;
    left = detail::Scale(left);
    top = detail::Scale(top);
    width = detail::Scale(width);
    height = detail::Scale(height);
    if (native_->kind == detail::Kind::Form) {
        // For a form the bounds mean the client area, so the frame and title bar are added around
        // it: with a left border of 3 pixels, a scaled left of 100 puts the window's edge at 97.
        RECT r{left, top, left + width, top + height};
        AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)), FALSE,
                           static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)));
        SetWindowPos(hwnd, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
        return;
    }
    MoveWindow(hwnd, left, top, width, height, TRUE);
}

TRect TControl::Bounds() const {
    HWND hwnd = native_->hwnd;
    if (native_->kind == detail::Kind::Form) {
        RECT client{};
        GetClientRect(hwnd, &client);
        POINT origin{0, 0};
        ClientToScreen(hwnd, &origin);
        // A client rectangle starts at 0,0, so its right and bottom are the width and height.
        return {detail::Unscale(origin.x), detail::Unscale(origin.y), detail::Unscale(client.right),
                detail::Unscale(client.bottom)};
    }
    RECT r{};
    GetWindowRect(hwnd, &r);
    // Turns both corners from screen coordinates into those of the parent's client area, which
    // SetBounds takes.
    MapWindowPoints(HWND_DESKTOP, GetParent(hwnd), reinterpret_cast<POINT*>(&r), 2);
    return {detail::Unscale(r.left), detail::Unscale(r.top), detail::Unscale(r.right - r.left),
            detail::Unscale(r.bottom - r.top)};
}

String TControl::Caption() const {
    const int length = GetWindowTextLengthW(native_->hwnd);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    // The length asked for first may be larger than the real one, so the text is cut to what was
    // copied.
    const int got = GetWindowTextW(native_->hwnd, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(got));
    return detail::Narrow(text);
}

void TControl::SetCaption(const String& caption) {
    SetWindowTextW(native_->hwnd, detail::Wide(caption).c_str());
    if (native_->kind == detail::Kind::Label) fitLabel(*native_);
}

bool TControl::Enabled() const {
    // A control keeps its own flag while a parent is disabled: an enabled edit in a disabled panel
    // reports false, and true again once the panel is enabled.
    return native_->enabled && (!parent_ || parent_->Enabled());
}

void TControl::SetEnabled(bool enabled) {
    if (native_->enabled == enabled) return;
    // Must be read before ApplyEnabled, since disabling the window can take the focus away. A
    // focus on a child window counts too.
    HWND focus = GetFocus();
    const bool hadFocus = focus && (focus == native_->hwnd || IsChild(native_->hwnd, focus));
    native_->enabled = enabled;
    detail::ApplyEnabled(this);
    // The system drops the focus of a disabled window; it goes to the form,
    // whose active control then exits.
    if (!enabled && hadFocus && native_->kind != detail::Kind::Form)
        if (TForm* form = formOf(this)) form->SetFocus();
}

bool TControl::Visible() const {
    if (native_->kind == detail::Kind::Form) return IsWindowVisible(native_->hwnd) != FALSE;
    // Up to its form: a control of a form not shown yet is as visible as it will be.
    for (const TControl* c = this; c && c->native_->kind != detail::Kind::Form; c = c->parent_)
        if (!(GetWindowLongPtrW(c->native_->hwnd, GWL_STYLE) & WS_VISIBLE)) return false;
    return true;
}

String TControl::Hint() const {
    return native_->hint;
}

void TControl::SetHint(const String& hint) {
    native_->hint = hint;
    TForm* form = formOf(this);
    // The hint of a form itself, or of a control outside a form, is only stored.
    if (!form || form == this) return;
    detail::Native& formNative = form->Native();
    if (!formNative.tooltip) {
        formNative.tooltip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP,
                                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                             formNative.hwnd, nullptr, detail::Module(), nullptr);
        SendMessageW(formNative.tooltip, TTM_SETMAXTIPWIDTH, 0, 600);
    }
    std::wstring text = detail::Wide(hint);
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    // The control is identified by its window handle, and the tooltip watches that window's mouse
    // messages by itself.
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = formNative.hwnd;
    tool.uId = reinterpret_cast<UINT_PTR>(native_->hwnd);
    tool.lpszText = text.data();
    // The old entry goes first, so a changed hint leaves no duplicate and an empty one just
    // removes the tooltip.
    SendMessageW(formNative.tooltip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    if (!text.empty()) SendMessageW(formNative.tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
}

bool TControl::Focused() const {
    return GetFocus() == native_->hwnd;
}

void TControl::SetFocus(FocusCause cause) {
    TForm* form = formOf(this);
    // Tells the form's WM_SETFOCUS handling to keep the focus on the form instead of passing it to
    // the active control.
    if (form == this) native_->formFocusAsked = true;
    if (cause != FocusCause::Program && native_->kind == detail::Kind::Edit)
        SendMessageW(native_->hwnd, EM_SETSEL, 0, -1);
    // The focus of a form that is not active is only recorded: moving the
    // system's focus there would activate it.
    if (form && GetActiveWindow() != form->Native().hwnd) {
        // No WM_SETFOCUS follows here to use up the flag; left set, it would hold a later focus on
        // the form.
        native_->formFocusAsked = false;
        form->FocusMoved(this);
        return;
    }
    ::SetFocus(native_->hwnd);
}

} // namespace vcl
