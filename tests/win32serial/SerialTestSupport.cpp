// SPDX-License-Identifier: MIT
#include "SerialTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

std::string environment(const char* name) {
    char value[2048];
    const DWORD length = ::GetEnvironmentVariableA(name, value, sizeof value);
    return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

std::wstring zPath(const std::string& unixPath) {
    std::wstring path = L"Z:" + wide(unixPath);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
}

std::string readWhole(const std::string& unixPath) {
    HANDLE file = ::CreateFileW(zPath(unixPath).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
    ::CloseHandle(file);
    return text;
}

// Waits for a condition that a Unix program brings about; such a program
// can only be seen through the files it makes.
bool waitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kLiveness;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ::Sleep(2);
    }
    return true;
}

} // namespace

// ---- PlayedDevice ----------------------------------------------------------

std::string PlayedDevice::portPath(const wchar_t* portName) {
    wchar_t value[1024];
    DWORD size = sizeof value;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Wine\\Ports", portName, RRF_RT_REG_SZ, nullptr, value, &size) !=
        ERROR_SUCCESS)
        return {};
    std::string path;
    for (const wchar_t* c = value; *c != L'\0'; ++c) path.push_back(static_cast<char>(*c));
    // Relative paths are taken from the prefix's dosdevices folder.
    if (!path.empty() && path.front() != '/') path = environment("WINEPREFIX") + "/dosdevices/" + path;
    return path;
}

bool PlayedDevice::unixPathExists(const std::string& path) {
    return ::GetFileAttributesW(zPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

PlayedDevice::PlayedDevice() {
    if (environment("WINEPREFIX").empty()) {
        unavailable_ = "not under wine: the device is played by pseudo-terminals behind wine's ports";
        return;
    }
    com1_ = portPath(L"COM1");
    com2_ = portPath(L"COM2");
    // Never towards a device of this machine: its first serial port may be
    // its console.
    for (const std::string* path : {&com1_, &com2_}) {
        if (path->empty() || path->rfind("/dev/", 0) == 0) {
            unavailable_ = "COM1 and COM2 must lead to paths of the prefix's own, not to '" + *path + "'";
            return;
        }
    }
    if (!unixPathExists("/usr/bin/socat")) {
        unavailable_ = "socat is missing (scripts/deps installs it)";
        return;
    }
    dir_ = com1_.substr(0, com1_.rfind('/'));
    ::CreateDirectoryW(zPath(dir_).c_str(), nullptr);
    plug();
}

PlayedDevice::~PlayedDevice() {
    try {
        unplug();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
}

void PlayedDevice::run(const std::string& shellCommand) {
    // Wine starts a Unix program as it starts a Windows one, but gives back
    // no handle: it is seen through what it does.
    std::wstring line = L"/bin/sh -c \"" + wide(shellCommand) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        throw std::runtime_error("cannot start " + shellCommand + ": error " + std::to_string(::GetLastError()));
    if (process.hThread != nullptr) ::CloseHandle(process.hThread);
    if (process.hProcess != nullptr) ::CloseHandle(process.hProcess);
}

void PlayedDevice::plug() {
    if (plugged_) return;
    const std::string log = dir_ + "/socat.log";
    ::DeleteFileW(zPath(log).c_str());
    // A process group of its own, so that the unplug ends socat and its time
    // limit together; the limit bounds what a test that dies leaves behind.
    run("rm -f '" + com1_ + "' '" + com2_ + "'; setsid sh -c 'echo $$ >" + dir_ +
        "/socat.group; exec timeout 300 socat -d -d pty,link=" + com1_ + ",rawer pty,link=" + com2_ + ",rawer 2>" +
        log + "' &");
    std::string said;
    if (!waitFor([&] {
            said = readWhole(log);
            return said.find("starting data transfer loop") != std::string::npos;
        }))
        throw std::runtime_error("socat did not start: " + said);
    // socat names the first pseudo-terminal first: COM1's.
    const auto at = said.find("/dev/pts/");
    terminal_ = at == std::string::npos ? std::string() : said.substr(at, said.find_first_of(" \n", at) - at);

    far_ = ::CreateFileW(L"\\\\.\\COM2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (far_ == INVALID_HANDLE_VALUE || !::GetCommState(far_, &dcb))
        throw std::runtime_error("cannot open the device's end: error " + std::to_string(::GetLastError()));
    dcb.BaudRate = 9600;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    ::SetCommState(far_, &dcb);
    plugged_ = true;
}

void PlayedDevice::unplug() {
    if (!plugged_) return;
    ::CloseHandle(far_);
    far_ = INVALID_HANDLE_VALUE;
    // KILL to the group, socat and its time limit: it ends them whatever
    // signals they inherited blocked from wine. socat then leaves its links
    // behind; they go with it.
    // Its end is seen through a file of its own: "com1" in any folder is the
    // port COM1 to Windows, so the links cannot be looked at.
    const std::string done = dir_ + "/unplugged";
    ::DeleteFileW(zPath(done).c_str());
    run("kill -9 -$(cat '" + dir_ + "/socat.group'); rm -f '" + com1_ + "' '" + com2_ + "'; echo >'" + done + "'");
    if (!waitFor([&] { return unixPathExists(done); })) throw std::runtime_error("socat did not end");
    plugged_ = false;
}

void PlayedDevice::write(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD wrote = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 4096));
        if (!::WriteFile(far_, bytes.data(), chunk, &wrote, nullptr))
            throw std::runtime_error("cannot write to the device's end: error " + std::to_string(::GetLastError()));
        bytes.remove_prefix(wrote);
    }
}

bool PeekCom1(DCB& dcb, DWORD& openError) {
    HANDLE second = ::CreateFileW(L"\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
    if (second == INVALID_HANDLE_VALUE) {
        openError = ::GetLastError();
        return false;
    }
    dcb = DCB{};
    dcb.DCBlength = sizeof dcb;
    const BOOL ok = ::GetCommState(second, &dcb);
    openError = ok ? 0 : ::GetLastError();
    ::CloseHandle(second);
    return ok != FALSE;
}

} // namespace testsupport
