// SPDX-License-Identifier: MIT
#include "platform/vacomm/win32/DeviceWatch.h"

#include <dbt.h>

#include <mutex>

#include "platform/vacomm/win32/Errors.h"

namespace vacomm::win32 {

namespace {

ATOM registerClass() {
    static ATOM atom = 0;
    static std::once_flag once;
    std::call_once(once, [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = kDeviceWatchClass;
        atom = ::RegisterClassExW(&windowClass);
    });
    return atom;
}

} // namespace

DeviceWatch::DeviceWatch() {
    if (registerClass() == 0) raiseLast("Cannot register the device watch's window class", {});
    // Message-only: no broadcasts reach it, but the notifications registered
    // below are sent to it by name.
    window_ = ::CreateWindowExW(0, kDeviceWatchClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                ::GetModuleHandleW(nullptr), nullptr);
    if (window_ == nullptr) raiseLast("Cannot make the device watch's window", {});
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    ::SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DeviceWatch::windowProc));

    // Every interface class, not only COM ports: some adapters' drivers
    // register no COM port interface, and an arrival costs one open attempt.
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    notification_ = ::RegisterDeviceNotificationW(window_, &filter,
                                                  DEVICE_NOTIFY_WINDOW_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
    if (notification_ == nullptr) {
        const DWORD error = ::GetLastError();
        ::DestroyWindow(window_);
        raise("Cannot register for device arrivals", error, {});
    }
}

DeviceWatch::~DeviceWatch() {
    ::UnregisterDeviceNotification(notification_);
    ::DestroyWindow(window_);
}

bool DeviceWatch::arrivals() {
    arrived_ = false;
    MSG message;
    // Sent messages (the system's notifications) are delivered inside
    // PeekMessage; posted ones are dispatched here.
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return arrived_;
}

LRESULT CALLBACK DeviceWatch::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DEVICECHANGE) {
        auto* self = reinterpret_cast<DeviceWatch*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self != nullptr && (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVNODES_CHANGED)) self->arrived_ = true;
        return TRUE;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

} // namespace vacomm::win32
