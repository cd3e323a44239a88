// SPDX-License-Identifier: MIT
// The form on Win32: a top-level window of our own class, owned by the
// application's window (which carries the taskbar entry). The form keeps its
// active control: a return to the window puts the focus back there without
// an enter event.
#include <algorithm>
#include <utility>

#include "platform/vcl/Forms.h"
#include "platform/vcl/win32/Native.h"

namespace vcl {

namespace {

LRESULT CALLBACK formProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    detail::Native* native = detail::NativeOf(hwnd);
    TForm* form = native && native->control ? static_cast<TForm*>(native->control) : nullptr;
    if (!form) return DefWindowProcW(hwnd, message, wParam, lParam);
    if (message == WM_CTLCOLORSTATIC || message == WM_CTLCOLORBTN)
        if (LRESULT result = 0; detail::ContainerColours(hwnd, message, wParam, result)) return result;
    switch (message) {
    case WM_COMMAND:
        if (lParam) detail::ChildCommand(reinterpret_cast<HWND>(lParam), HIWORD(wParam));
        return 0;
    case WM_CLOSE: Guarded([form] { form->Close(); }); return 0;
    case WM_SYSCOMMAND:
        // The minimise box minimises the application, as Minimize does.
        if ((wParam & 0xFFF0) == SC_MINIMIZE && Application && Application->MainForm() == form) {
            Application->Minimize();
            return 0;
        }
        break;
    case WM_ACTIVATE:
        if (LOWORD(wParam) != WA_INACTIVE && !HIWORD(wParam)) {
            TControl* active = form->ActiveControl();
            ::SetFocus(active && CanFocus(active) ? active->Native().hwnd : hwnd);
        }
        return 0;
    case WM_SETFOCUS:
        // Given to the form itself on purpose, or by the system on the way
        // back to its active control.
        if (!std::exchange(native->formFocusAsked, false)) {
            TControl* active = form->ActiveControl();
            if (active && CanFocus(active)) {
                ::SetFocus(active->Native().hwnd);
                return 0;
            }
        }
        form->FocusMoved(form);
        return 0;
    default: break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

DWORD styleOf(TBorderStyle border) {
    return border == bsDialog ? WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN
                              : WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
}

std::unique_ptr<detail::Native> makeForm(TBorderStyle border) {
    auto native = std::make_unique<detail::Native>(detail::Kind::Form);
    const DWORD exStyle = border == bsDialog ? WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT : WS_EX_CONTROLPARENT;
    native->hwnd = CreateWindowExW(exStyle, detail::WindowClass(L"QuilbeForm", formProc, COLOR_BTNFACE), L"",
                                   styleOf(border), CW_USEDEFAULT, CW_USEDEFAULT, 200, 100, detail::ApplicationWindow(),
                                   nullptr, detail::Module(), nullptr);
    if (!native->hwnd) throw Exception("a form's window could not be made");
    SetPropW(native->hwnd, L"quilbe.native", native.get());
    if (border == bsDialog) {
        // A dialog frame has no icon; its system menu only moves and closes.
        HMENU menu = GetSystemMenu(native->hwnd, FALSE);
        DeleteMenu(menu, SC_SIZE, MF_BYCOMMAND);
        DeleteMenu(menu, SC_MINIMIZE, MF_BYCOMMAND);
        DeleteMenu(menu, SC_MAXIMIZE, MF_BYCOMMAND);
        DeleteMenu(menu, SC_RESTORE, MF_BYCOMMAND);
    }
    return native;
}

} // namespace

TForm::TForm(TBorderStyle border) : TWinControl(nullptr, makeForm(border)) {
    if (Application && !Application->mainForm_) {
        Application->mainForm_ = this;
        SetWindowTextW(detail::ApplicationWindow(), detail::Wide(Application->Title()).c_str());
    }
}

TForm::~TForm() {
    // Destroying the controls moves the focus; this form must not hear of it.
    Native().control = nullptr;
    if (Application && Application->mainForm_ == this) Application->mainForm_ = nullptr;
}

void TForm::SetIcon(const String& name) {
    const std::wstring resource = detail::Wide(name);
    for (const auto& [which, metric] : {std::pair{ICON_BIG, SM_CXICON}, std::pair{ICON_SMALL, SM_CXSMICON}}) {
        const int size = GetSystemMetrics(metric);
        auto* icon = static_cast<HICON>(
            LoadImageW(detail::Module(), resource.c_str(), IMAGE_ICON, size, size, LR_DEFAULTCOLOR | LR_SHARED));
        if (!icon) continue;
        SendMessageW(Native().hwnd, WM_SETICON, static_cast<WPARAM>(which), reinterpret_cast<LPARAM>(icon));
        // The taskbar entry shows the same picture.
        if (Application && Application->MainForm() == this)
            SendMessageW(detail::ApplicationWindow(), WM_SETICON, static_cast<WPARAM>(which),
                         reinterpret_cast<LPARAM>(icon));
    }
}

void TForm::Close() {
    ShowWindow(Native().hwnd, SW_HIDE);
    if (Application && Application->MainForm() == this) Application->Terminate();
}

void TForm::SetClientSize(int width, int height) {
    const TRect place = Bounds();
    SetBounds(place.left, place.top, width, height);
}

void TForm::SetFormStyle(TFormStyle style) {
    if (style == formStyle_) return;
    formStyle_ = style;
    // Only the window's layer changes: no new window, so place, state and focus stay.
    HWND hwnd = Native().hwnd;
    const UINT keep = SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE;
    SetWindowPos(hwnd, style == fsStayOnTop ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, keep);
    if (style == fsNormal && (GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & WS_EX_TOPMOST)) {
        // Wine keeps an owned window right above its owner in the owner's
        // layer and refuses to leave the top layer; without its owner for a
        // moment, it goes.
        const LONG_PTR owner = SetWindowLongPtrW(hwnd, GWLP_HWNDPARENT, 0);
        SetWindowPos(hwnd, HWND_NOTOPMOST, 0, 0, 0, 0, keep);
        SetWindowLongPtrW(hwnd, GWLP_HWNDPARENT, owner);
    }
}

bool TForm::Active() const {
    return GetActiveWindow() == Native().hwnd;
}

bool TForm::Minimized() const {
    if (IsIconic(Native().hwnd)) return true;
    return Application && Application->MainForm() == this && IsIconic(detail::ApplicationWindow());
}

void TForm::Show() {
    HWND hwnd = Native().hwnd;
    if (IsIconic(detail::ApplicationWindow())) ShowWindow(detail::ApplicationWindow(), SW_RESTORE);
    if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
    if (!placed_) {
        placed_ = true;
        if (position_ == poScreenCenter) {
            RECT outer{};
            GetWindowRect(hwnd, &outer);
            const int width = outer.right - outer.left;
            const int height = outer.bottom - outer.top;
            const int left = std::max(0, (GetSystemMetrics(SM_CXSCREEN) - width) / 2);
            const int top = std::max(0, (GetSystemMetrics(SM_CYSCREEN) - height) / 2);
            SetWindowPos(hwnd, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
        if (!activeControl_)
            if (TControl* first = FirstTabStop()) FocusMoved(first);
    }
    // The taskbar entry belongs to the application's window.
    if (Application && Application->MainForm() == this) ShowWindow(detail::ApplicationWindow(), SW_SHOWNA);
    ShowWindow(hwnd, SW_SHOWNORMAL);
    SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetForegroundWindow(hwnd);
    SetActiveWindow(hwnd);
}

} // namespace vcl
