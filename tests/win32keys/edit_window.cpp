// SPDX-License-Identifier: MIT
// Another program for the keyboard's tests to type into: one window, titled
// by its argument, whose edit field holds the focus. The test reads the field
// back with WM_GETTEXT and ends the program with WM_CLOSE.
#include <windows.h>

namespace {

HWND g_edit = nullptr;

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_SETFOCUS: SetFocus(g_edit); return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = L"QuilbeTestEditWindow";
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    if (RegisterClassW(&wc) == 0) return 1;

    const HWND window = CreateWindowExA(0, "QuilbeTestEditWindow", argv[1], WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40,
                                        640, 120, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return 1;
    // A Unicode field: what arrives is the characters themselves, not the
    // bytes of a code page.
    g_edit = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 8, 8, 600, 28,
                             window, nullptr, instance, nullptr);
    if (g_edit == nullptr) return 1;
    ShowWindow(window, SW_SHOW);
    SetForegroundWindow(window);
    SetFocus(g_edit);

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
