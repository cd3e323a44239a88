// SPDX-License-Identifier: MIT
// The ports present, as the system lists them, and the choice of COM 1 and
// COM 2 among them (PortChoice.h).
#include "platform/vacomm/PortLookup.h"

#include <windows.h>

#include <string>
#include <vector>

#include "platform/log/Log.h"
#include "platform/vacomm/win32/PortChoice.h"

namespace vacomm {

namespace {

// The names in HKLM\HARDWARE\DEVICEMAP\SERIALCOMM: one value per port whose
// driver runs, its data the port's name. Wine writes the ports it made at
// its start and keeps them listed when their path is gone; such a port then
// fails at the open, with its error.
std::vector<std::string> presentPorts() {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return names;
    for (DWORD index = 0;; ++index) {
        wchar_t valueName[256];
        DWORD valueNameLength = static_cast<DWORD>(std::size(valueName));
        wchar_t data[64] = {};
        DWORD dataSize = sizeof data - sizeof data[0]; // room for a terminator the data may lack
        DWORD type = 0;
        const LONG status = ::RegEnumValueW(key, index, valueName, &valueNameLength, nullptr, &type,
                                            reinterpret_cast<BYTE*>(data), &dataSize);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS || type != REG_SZ) continue;
        std::string name;
        for (const wchar_t* c = data; *c != L'\0'; ++c) name.push_back(*c < 128 ? static_cast<char>(*c) : '?');
        names.push_back(name);
    }
    ::RegCloseKey(key);
    return names;
}

} // namespace

std::string SystemDeviceFor(std::int32_t portNum) {
    if (portNum < 1 || portNum > 2) return {};
    const std::vector<std::string> present = presentPorts();
    const std::string port = win32::ChoosePorts(present)[static_cast<std::size_t>(portNum) - 1];
    std::string listed;
    for (const std::string& name : present) listed += (listed.empty() ? "" : " ") + name;
    if (port.empty()) {
        logging::Log("COM %d: no port (present: %s)", static_cast<int>(portNum),
                     listed.empty() ? "none" : listed.c_str());
        return {};
    }
    logging::Log("COM %d is %s (present: %s)", static_cast<int>(portNum), port.c_str(), listed.c_str());
    return win32::DevicePath(port);
}

} // namespace vacomm
