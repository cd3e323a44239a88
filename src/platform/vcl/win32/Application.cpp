// SPDX-License-Identifier: MIT
// The application on Win32: its own window, which owns every form and
// carries the taskbar entry under the application's title, and the message
// loop, which applies the forms' keyboard rules (Keyboard.cpp) before it
// dispatches a message.
#include <utility>
#include <vector>

#include "platform/vcl/Forms.h"
#include "platform/vcl/win32/MessageBox.h"
#include "platform/vcl/win32/Native.h"

namespace vcl {

TApplication* Application = nullptr;

struct TApplication::Platform {
    HWND window = nullptr;
    // The forms hidden while the application is minimised.
    std::vector<HWND> hiddenWithMain;
    bool minimized = false;
};

namespace {

HWND applicationWindow = nullptr;

std::vector<HWND> shownForms() {
    std::vector<HWND> forms;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND hwnd, LPARAM out) -> BOOL {
            detail::Native* native = detail::NativeOf(hwnd);
            if (native && native->kind == detail::Kind::Form && IsWindowVisible(hwnd))
                reinterpret_cast<std::vector<HWND>*>(out)->push_back(hwnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&forms));
    return forms;
}

// Restoring the taskbar entry brings back the forms that went with it.
void restored(TApplication::Platform& platform) {
    if (!std::exchange(platform.minimized, false)) return;
    for (HWND hwnd : std::exchange(platform.hiddenWithMain, {}))
        if (IsWindow(hwnd)) ShowWindow(hwnd, SW_SHOWNA);
    if (TForm* main = Application ? Application->MainForm() : nullptr) SetActiveWindow(main->Native().hwnd);
}

LRESULT CALLBACK applicationProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CLOSE:
        // The taskbar entry's close command closes the main form.
        if (Application && Application->MainForm()) Guarded([] { Application->MainForm()->Close(); });
        return 0;
    case WM_SIZE:
        if (wParam != SIZE_MINIMIZED && Application) restored(Application->Native());
        break;
    case WM_ACTIVATE:
        // The entry itself is no place for the focus.
        if (LOWORD(wParam) != WA_INACTIVE && !HIWORD(wParam) && Application && Application->MainForm() &&
            IsWindowVisible(Application->MainForm()->Native().hwnd)) {
            SetActiveWindow(Application->MainForm()->Native().hwnd);
            return 0;
        }
        break;
    default: break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

} // namespace

namespace detail {

HWND ApplicationWindow() {
    if (!applicationWindow) {
        // No size and no place of its own: only its taskbar entry shows.
        applicationWindow = CreateWindowExW(0, WindowClass(L"QuilbeApplication", applicationProc, COLOR_BTNFACE), L"",
                                            WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 0, 0, 0, 0, nullptr,
                                            nullptr, Module(), nullptr);
    }
    return applicationWindow;
}

} // namespace detail

TApplication::TApplication() : platform_(std::make_unique<Platform>()) {
    platform_->window = detail::ApplicationWindow();
    Application = this;
}

TApplication::~TApplication() {
    if (Application == this) Application = nullptr;
}

void TApplication::ProcessMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            Terminate();
            return;
        }
        if (detail::PreTranslate(msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void TApplication::WaitAndProcessMessages(int maxWaitMs) {
    if (maxWaitMs > 0)
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(maxWaitMs), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    ProcessMessages();
}

void TApplication::Minimize() {
    HWND app = platform_->window;
    if (!mainForm_ || platform_->minimized || !IsWindowVisible(mainForm_->Native().hwnd)) return;
    platform_->minimized = true;
    // The other forms go with the main form and come back with it.
    platform_->hiddenWithMain = shownForms();
    for (HWND hwnd : platform_->hiddenWithMain) ShowWindow(hwnd, SW_HIDE);
    ShowWindow(app, SW_MINIMIZE);
}

void TApplication::Terminate() {
    terminated_ = true;
    // Wakes a loop waiting for messages.
    PostMessageW(platform_->window, WM_NULL, 0, 0);
}

int TApplication::Run() {
    if (terminated_) return 0;
    running_ = true;
    SetWindowTextW(platform_->window, detail::Wide(title_).c_str());
    while (!terminated_) {
        MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        ProcessMessages();
    }
    running_ = false;
    return 0;
}

void TApplication::ShowMessageBox(MessageKind kind, const String& caption, const String& text) {
    if (hook_) {
        hook_(kind, caption, text);
        return;
    }
    detail::ShowModalBox(kind, caption, text);
}

TReport TApplication::ReportAside(const std::exception& e) {
    return detail::ShowReportAside(title_, LoggedReportText(e));
}

} // namespace vcl
