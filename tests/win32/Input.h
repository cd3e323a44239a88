// SPDX-License-Identifier: MIT
// Real key and mouse input for the tests: SendInput, delivered by the system
// to the focused window of the foreground window, and then handled by the
// framework's message loop.
#pragma once

#include <initializer_list>

#include "platform/vcl/Forms.h"
#include "platform/vcl/win32/Native.h"

namespace input {

// Handles what is waiting, and what the handling makes, for a little while.
inline void Settle() {
    for (int i = 0; i < 6; ++i) vcl::Application->WaitAndProcessMessages(10);
}

inline INPUT Key(WORD vk, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.wScan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    if (vk == VK_LEFT || vk == VK_RIGHT || vk == VK_UP || vk == VK_DOWN || vk == VK_PRIOR || vk == VK_NEXT)
        in.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
    return in;
}

// Presses `key` with `held` down, and lets the program handle it.
inline void Press(WORD key, std::initializer_list<WORD> held = {}) {
    INPUT events[8];
    UINT n = 0;
    for (WORD h : held) events[n++] = Key(h, false);
    events[n++] = Key(key, false);
    events[n++] = Key(key, true);
    for (auto it = held.end(); it != held.begin();) events[n++] = Key(*--it, true);
    SendInput(n, events, sizeof(INPUT));
    Settle();
}

// A left click in the middle of a window.
inline void Click(HWND hwnd) {
    RECT r;
    GetWindowRect(hwnd, &r);
    SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    INPUT events[2]{};
    events[0].type = events[1].type = INPUT_MOUSE;
    events[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    events[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    SendInput(2, events, sizeof(INPUT));
    Settle();
}

} // namespace input
