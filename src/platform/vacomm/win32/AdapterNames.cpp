// SPDX-License-Identifier: MIT
// What Windows names of the adapter behind a COM port: the ports class's
// device whose PortName is the port, its manufacturer and description, and
// the serial number of the USB device it hangs below.
#include "platform/vacomm/PortLookup.h"

#include <windows.h>

#include <cfgmgr32.h>
#include <devguid.h>
#include <setupapi.h>

#include <string>

#include "platform/vacomm/win32/UsbInstance.h"

namespace vacomm {

namespace {

std::string narrow(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int size =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD which) {
    wchar_t buffer[256] = {};
    if (!::SetupDiGetDeviceRegistryPropertyW(set, &device, which, nullptr, reinterpret_cast<BYTE*>(buffer),
                                             sizeof buffer - sizeof buffer[0], nullptr))
        return {};
    return buffer;
}

std::wstring portNameOf(HDEVINFO set, SP_DEVINFO_DATA& device) {
    const HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    if (key == INVALID_HANDLE_VALUE) return {};
    wchar_t name[64] = {};
    DWORD size = sizeof name - sizeof name[0];
    DWORD type = 0;
    const LONG status = ::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
    ::RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_SZ ? std::wstring(name) : std::wstring();
}

// The serial of the nearest USB device at or above `node` that names one.
std::string usbSerialAbove(DEVINST node) {
    for (int depth = 0; depth < 8; ++depth) {
        wchar_t id[MAX_DEVICE_ID_LEN] = {};
        if (::CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
        if (std::string serial = win32::UsbSerialOf(narrow(id)); !serial.empty()) return serial;
        DEVINST parent = 0;
        if (::CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) return {};
        node = parent;
    }
    return {};
}

} // namespace

std::string SystemDisplayName(const std::string& device) {
    const auto slash = device.find_last_of('\\');
    return slash == std::string::npos ? device : device.substr(slash + 1);
}

AdapterNames SystemAdapterNames(const std::string& device) {
    const std::string port = SystemDisplayName(device);
    const std::wstring wanted(port.begin(), port.end());
    const HDEVINFO set = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return {};
    AdapterNames names;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &info); ++i) {
        if (::lstrcmpiW(portNameOf(set, info).c_str(), wanted.c_str()) != 0) continue;
        names.maker = narrow(property(set, info, SPDRP_MFG));
        names.product = narrow(property(set, info, SPDRP_DEVICEDESC));
        names.serial = usbSerialAbove(info.DevInst);
        // A built-in port names its maker as the standard ports' ("(Standard
        // port types)") and is no adapter.
        if (names.serial.empty() && names.maker.starts_with("(")) names = {};
        break;
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return names;
}

} // namespace vacomm
