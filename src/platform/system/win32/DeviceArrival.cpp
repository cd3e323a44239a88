// SPDX-License-Identifier: MIT
// A device's arrival on Windows: the system tells every top-level window of
// a new port (WM_DEVICECHANGE), and those registered for the serial ports'
// device interface of every new one; a hidden window of our own hears both.
#include "platform/system/DeviceArrival.h"

#include <windows.h>

#include <dbt.h>

#include <utility>

namespace sys {

namespace {

// The serial ports' device interface class.
constexpr GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

} // namespace

struct DeviceArrival::Platform {
    std::function<void()> changed;
    HWND window = nullptr;
    HDEVNOTIFY notification = nullptr;
    std::string error;

    static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<Platform*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (message == WM_DEVICECHANGE && self && (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVNODES_CHANGED) &&
            self->changed) {
            self->changed();
            return TRUE;
        }
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
};

std::string DeviceFolder() {
    // Ports have names here, not nodes in a folder.
    return {};
}

DeviceArrival::DeviceArrival(const std::string& /*folder*/, std::function<void()> changed)
    : platform_(std::make_unique<Platform>()) {
    platform_->changed = std::move(changed);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Platform::Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QuilbeDeviceArrival";
    RegisterClassExW(&wc);
    platform_->window =
        CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
    if (!platform_->window) {
        platform_->error = "no window for device changes (error " + std::to_string(GetLastError()) + ")";
        return;
    }
    SetWindowLongPtrW(platform_->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(platform_.get()));
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kComPortInterface;
    // Without it the ports' own broadcast still arrives.
    platform_->notification = RegisterDeviceNotificationW(platform_->window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

DeviceArrival::~DeviceArrival() {
    if (platform_->notification) UnregisterDeviceNotification(platform_->notification);
    if (platform_->window) DestroyWindow(platform_->window);
}

bool DeviceArrival::Ok() const {
    return platform_->window != nullptr;
}

const std::string& DeviceArrival::Error() const {
    return platform_->error;
}

bool MayOpen(const std::string& /*device*/) {
    // Nothing to wait for after an arrival: a port is opened exclusively, and
    // a trial open would take it from its holder for a moment and move its
    // lines; the open itself says whether it works.
    return true;
}

} // namespace sys
