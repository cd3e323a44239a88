// SPDX-License-Identifier: MIT
// The system's end requests on Windows: the console's control events
// (Ctrl+C, Ctrl+Break, its window closed, a logoff or shutdown) arrive on a
// thread of the system's, which only posts a message to a hidden window of
// the interface thread; the end of the session arrives there directly
// (WM_QUERYENDSESSION, WM_ENDSESSION). Either way `end` runs from the message
// loop, and a watchdog thread ends the process if the windows are not gone
// 3 s later. A second request of the same kind ends it at once.
//
// A console being closed, or a session ending, ends the process soon after
// its handler returns; the handler therefore waits for the windows to go,
// within the same bound.
#include "platform/system/EndRequests.h"

#include <windows.h>

#include <atomic>
#include <thread>
#include <utility>

#include "platform/log/Log.h"

namespace sys {
namespace {

constexpr DWORD kEndBoundMs = 3000;
// What a console program ended by Ctrl+C reports.
constexpr UINT kEndedAtOnce = 0xC000013A;
constexpr UINT kEndRequest = WM_APP + 1;

std::function<void()>* ending = nullptr;
HWND window = nullptr;
HANDLE gone = nullptr;
std::atomic<bool> requested{false};
std::atomic<int> kinds{0}; // one bit per kind of request seen

const char* kindName(DWORD kind) {
    switch (kind) {
    case CTRL_C_EVENT: return "Ctrl+C";
    case CTRL_BREAK_EVENT: return "Ctrl+Break";
    case CTRL_CLOSE_EVENT: return "the console closed";
    case CTRL_LOGOFF_EVENT: return "a logoff";
    case CTRL_SHUTDOWN_EVENT: return "a shutdown";
    default: return "the session's end";
    }
}

// Counts the request; a second one of its kind ends the process at once.
void arrived(DWORD kind) {
    const int bit = 1 << (kind & 15);
    if (kinds.fetch_or(bit) & bit) {
        logging::Log("%s again; ending at once", kindName(kind));
        ExitProcess(kEndedAtOnce);
    }
    if (requested.exchange(true)) return;
    std::thread([kind] {
        if (WaitForSingleObject(gone, kEndBoundMs) == WAIT_OBJECT_0) return;
        logging::Log("not ended %lu s after %s; ending at once", kEndBoundMs / 1000, kindName(kind));
        ExitProcess(kEndedAtOnce);
    }).detach();
}

BOOL WINAPI onConsoleEvent(DWORD kind) {
    arrived(kind);
    PostMessageW(window, kEndRequest, kind, 0);
    if (kind == CTRL_C_EVENT || kind == CTRL_BREAK_EVENT) return TRUE;
    // The system ends the process when this returns: the windows go first.
    if (WaitForSingleObject(gone, kEndBoundMs) != WAIT_OBJECT_0) ExitProcess(kEndedAtOnce);
    Sleep(kEndBoundMs);
    return TRUE;
}

void runEnd(DWORD kind) {
    logging::Log("ending on %s", kindName(kind));
    if (ending && *ending) (*ending)();
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case kEndRequest: runEnd(static_cast<DWORD>(wParam)); return 0;
    case WM_QUERYENDSESSION: return TRUE;
    case WM_ENDSESSION:
        if (wParam) {
            arrived(0xF);
            runEnd(0xF);
        }
        return 0;
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

} // namespace

bool EndOnRequest(std::function<void()> end) {
    if (window) {
        *ending = std::move(end);
        return true;
    }
    ending = new std::function<void()>(std::move(end));
    gone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QuilbeEndRequests";
    RegisterClassExW(&wc);
    // A top-level window, hidden: the session's end is told only to those.
    window = CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
    if (!window || !gone) {
        logging::Log("end requests cannot be followed: error %lu", GetLastError());
        return false;
    }
    if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE))
        logging::Log("console end requests cannot be followed: error %lu", GetLastError());
    return true;
}

bool EndingAtOnce() {
    return requested.load();
}

void WindowsGone() {
    if (gone) SetEvent(gone);
}

} // namespace sys
