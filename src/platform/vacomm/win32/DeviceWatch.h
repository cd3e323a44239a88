// SPDX-License-Identifier: MIT
// The wait for a vanished port to come back, on the reader's thread: a
// message-only window of the component's own, registered for the arrival of
// every device interface, so that the system's WM_DEVICECHANGE wakes the
// reader. Nothing is polled.
#pragma once

#include <windows.h>

namespace vacomm::win32 {

// The window class: one window per component whose device is gone.
inline constexpr wchar_t kDeviceWatchClass[] = L"QuilbeSerialDeviceWatch";

class DeviceWatch {
public:
    // Raises EVaCommError when the window or the registration fails.
    DeviceWatch();
    ~DeviceWatch();
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    // Dispatches the messages waiting for this thread; true when one of them
    // announced that a device arrived.
    bool arrivals();

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    HWND window_ = nullptr;
    HDEVNOTIFY notification_ = nullptr;
    bool arrived_ = false;
};

} // namespace vacomm::win32
