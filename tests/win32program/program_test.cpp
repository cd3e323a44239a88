// SPDX-License-Identifier: MIT
// The whole program under wine, as a user has it: quilbe.exe on the run's
// display, COM1 a pseudo-terminal played by socat, and what the device sends
// read back from the landing field or from another program's edit field.
// Start and Stop, the command line's Start, a failing open's warning, an
// unplugged adapter and its return, and the end with every key released.
#include <windows.h>

#include <dbt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "SerialTestSupport.h"
#include "platform/vcl/SysUtils.h"
#include "shell/Messages.h"

namespace {

using namespace std::chrono_literals;
using testsupport::PlayedDevice;

template <class Pred> bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::wstring ClassOf(HWND w) {
    wchar_t name[64] = {};
    GetClassNameW(w, name, 64);
    return name;
}

std::wstring TextOf(HWND w) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(w, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &length)) return L"<no answer>";
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutW(w, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG, 2000,
                             &copied))
        return L"<no answer>";
    text.resize(copied);
    return text;
}

std::string Narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

// The top-level or message-only windows of a process with a class.
std::vector<HWND> WindowsOf(DWORD process, const wchar_t* windowClass, HWND parent = nullptr) {
    std::vector<HWND> found;
    for (HWND w = FindWindowExW(parent, nullptr, windowClass, nullptr); w;
         w = FindWindowExW(parent, w, windowClass, nullptr)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == process) found.push_back(w);
    }
    return found;
}

// A process of ours, ended by closing its window, or killed at the end.
class Process {
public:
    Process(const std::wstring& exeName, const std::wstring& args) {
        std::wstring dir(MAX_PATH, L'\0');
        dir.resize(GetModuleFileNameW(nullptr, dir.data(), MAX_PATH));
        dir = dir.substr(0, dir.find_last_of(L"\\/") + 1);
        exe_ = dir + exeName;
        std::wstring line = L"\"" + exe_ + L"\" " + args;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        started_ = CreateProcessW(exe_.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &info_);
    }
    ~Process() {
        if (!started_) return;
        if (WaitForSingleObject(info_.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(info_.hProcess, 99);
        CloseHandle(info_.hThread);
        CloseHandle(info_.hProcess);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return started_; }
    DWORD id() const { return info_.dwProcessId; }
    DWORD thread() const { return info_.dwThreadId; }
    // The exit code once it has ended within `limit`; STILL_ACTIVE otherwise.
    DWORD exitCode(std::chrono::milliseconds limit) const {
        WaitForSingleObject(info_.hProcess, static_cast<DWORD>(limit.count()));
        DWORD code = STILL_ACTIVE;
        GetExitCodeProcess(info_.hProcess, &code);
        return code;
    }

private:
    std::wstring exe_;
    PROCESS_INFORMATION info_{};
    bool started_ = false;
};

// quilbe.exe and the controls of its main window.
class Quilbe {
public:
    explicit Quilbe(const std::wstring& args = L"") : process_(L"..\\..\\src\\quilbe.exe", args) {
        if (!process_.started()) return;
        WaitFor([&] {
            for (HWND w : WindowsOf(process_.id(), L"QuilbeForm"))
                if (TextOf(w) == L"Quilbe") window = w;
            return window != nullptr;
        });
        if (!window) return;
        for (HWND c = FindWindowExW(window, nullptr, nullptr, nullptr); c;
             c = FindWindowExW(window, c, nullptr, nullptr)) {
            const std::wstring cls = ClassOf(c);
            const std::wstring text = TextOf(c);
            if (cls == L"Edit") landingField = c;
            if (cls == L"Button" && text == L"&Start") start = c;
            if (cls == L"Button" && text == L"S&top") stop = c;
        }
    }

    bool ready() const { return window && landingField && start && stop; }
    bool running() const { return !IsWindowEnabled(start); }
    std::wstring landing() const { return TextOf(landingField); }
    // Posted: a click whose handler shows a box returns only when it is closed.
    static void click(HWND button) { PostMessageW(button, BM_CLICK, 0, 0); }
    // A report of ours with this caption (the warning, the error report).
    HWND box(const wchar_t* caption) const {
        for (HWND w : WindowsOf(process_.id(), L"QuilbeReport"))
            if (IsWindowVisible(w) && TextOf(w) == caption) return w;
        return nullptr;
    }
    // What a report of ours says, as a screen reader reads it; the lines
    // the box broke it into to fit the screen joined again.
    static std::string textOfBox(HWND box) {
        std::string text = Narrow(TextOf(FindWindowExW(box, nullptr, L"Static", nullptr)));
        std::replace(text.begin(), text.end(), '\n', ' ');
        return text;
    }
    std::size_t boxes() const {
        std::size_t shown = 0;
        for (HWND w : WindowsOf(process_.id(), L"QuilbeReport")) shown += IsWindowVisible(w) ? 1 : 0;
        return shown;
    }
    // What Windows sends when a device arrives; wine sends nothing for a pty.
    bool announceArrival() const {
        const std::vector<HWND> watches = WindowsOf(process_.id(), L"QuilbeSerialDeviceWatch", HWND_MESSAGE);
        if (watches.empty()) return false;
        DEV_BROADCAST_DEVICEINTERFACE_W arrival{};
        arrival.dbcc_size = sizeof arrival;
        arrival.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        DWORD_PTR result = 0;
        return SendMessageTimeoutW(watches.front(), WM_DEVICECHANGE, DBT_DEVICEARRIVAL,
                                   reinterpret_cast<LPARAM>(&arrival), SMTO_ABORTIFHUNG, 5000, &result) != 0;
    }
    // Closes the window as its close box does; the exit code. (Under wine on
    // a display without a window manager, hiding a window waits 2 s for a
    // manager's answer.)
    DWORD close() const {
        PostMessageW(window, WM_CLOSE, 0, 0);
        return process_.exitCode(10s);
    }

    HWND window = nullptr;
    HWND landingField = nullptr;
    HWND start = nullptr;
    HWND stop = nullptr;

private:
    Process process_;
};

// Another program with a focused edit field, in front.
class OtherProgram {
public:
    OtherProgram() : process_(L"..\\win32keys\\edit_window.exe", L"\"Anderes Programm\"") {
        WaitFor([&] {
            for (HWND w : WindowsOf(process_.id(), L"QuilbeTestEditWindow")) window_ = w;
            if (window_) field_ = FindWindowExW(window_, nullptr, L"EDIT", nullptr);
            return inFront();
        });
    }
    ~OtherProgram() {
        if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
    }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

    bool inFront() const {
        GUITHREADINFO gui{};
        gui.cbSize = sizeof gui;
        return field_ && GetForegroundWindow() == window_ && GetGUIThreadInfo(process_.thread(), &gui) &&
               gui.hwndFocus == field_;
    }
    std::wstring text() const { return TextOf(field_); }

private:
    Process process_;
    HWND window_ = nullptr;
    HWND field_ = nullptr;
};

class ProgramTest : public testing::Test {
protected:
    void SetUp() override {
        if (!device.unavailable().empty()) GTEST_SKIP() << device.unavailable();
    }
    PlayedDevice device;
};

TEST_F(ProgramTest, TypesIntoItsOwnFieldBetweenStartAndStop) {
    Quilbe quilbe;
    ASSERT_TRUE(quilbe.ready());
    EXPECT_FALSE(quilbe.running());
    Quilbe::click(quilbe.start);
    ASSERT_TRUE(WaitFor([&] { return quilbe.running(); }));
    device.write("4006381333931 Quilbe");
    EXPECT_TRUE(WaitFor([&] { return quilbe.landing() == L"4006381333931 Quilbe"; })) << Narrow(quilbe.landing());

    Quilbe::click(quilbe.stop);
    ASSERT_TRUE(WaitFor([&] { return !quilbe.running(); }));
    device.write("nach Stop");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(quilbe.landing(), L"4006381333931 Quilbe") << "nothing arrives after Stop";
    EXPECT_EQ(quilbe.close(), 0u);
}

TEST_F(ProgramTest, StartedByTheCommandLineTypesIntoAnotherProgramAndEndsWithNoKeyHeld) {
    Quilbe quilbe(L"--port 1 --baud 9600 --start");
    ASSERT_TRUE(quilbe.ready());
    ASSERT_TRUE(WaitFor([&] { return quilbe.running(); })) << "--start pressed Start";
    const OtherProgram other;
    ASSERT_TRUE(other.inFront());
    device.write("Scan 0815 zY");
    EXPECT_TRUE(WaitFor([&] { return other.text() == L"Scan 0815 zY"; })) << Narrow(other.text());
    EXPECT_EQ(quilbe.landing(), L"") << "only the window in front gets the text";

    // Ended in the middle of a long text: no key stays down behind it.
    device.write(std::string(200, 'X'));
    ASSERT_TRUE(WaitFor([&] { return other.text().size() > 20; }));
    EXPECT_EQ(quilbe.close(), 0u);
    for (const int key : {VK_SHIFT, VK_LSHIFT, VK_RSHIFT, int{'X'}})
        EXPECT_EQ(GetAsyncKeyState(key) & 0x8000, 0) << "key " << key << " still down";
}

TEST_F(ProgramTest, AFailingOpenShowsTheWarningAndLeavesTheWindowIdle) {
    device.unplug();
    Quilbe quilbe;
    ASSERT_TRUE(quilbe.ready());
    Quilbe::click(quilbe.start);
    HWND warning = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (warning = quilbe.box(L"Warnung")) != nullptr; }));
    EXPECT_EQ(Quilbe::textOfBox(warning), shell::OpenFailureText(1));
    EXPECT_FALSE(quilbe.running());
    PostMessageW(warning, WM_CLOSE, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return quilbe.box(L"Warnung") == nullptr; }));

    EXPECT_TRUE(IsWindowEnabled(quilbe.start));
    EXPECT_EQ(quilbe.close(), 0u);
}

TEST_F(ProgramTest, AnUnpluggedAdapterIsReportedOnceAndTypesOnWhenItReturns) {
    Quilbe quilbe;
    ASSERT_TRUE(quilbe.ready());
    Quilbe::click(quilbe.start);
    ASSERT_TRUE(WaitFor([&] { return quilbe.running(); }));
    device.write("vorher ");
    ASSERT_TRUE(WaitFor([&] { return quilbe.landing() == L"vorher "; })) << Narrow(quilbe.landing());

    device.unplug();
    ASSERT_TRUE(WaitFor([&] { return quilbe.boxes() == 1; })) << "the loss is reported";
    EXPECT_TRUE(quilbe.running()) << "the run waits for the adapter";
    const HWND report = quilbe.box(L"Quilbe in Arbeit");
    EXPECT_NE(GetForegroundWindow(), report) << "the report does not take the focus";
    EXPECT_EQ(Quilbe::textOfBox(report), vcl::ErrorReportText(shell::DeviceLostText(1)));

    device.plug();
    ASSERT_TRUE(quilbe.announceArrival());
    device.write("nachher");
    EXPECT_TRUE(WaitFor([&] { return quilbe.landing() == L"vorher nachher"; })) << Narrow(quilbe.landing());
    EXPECT_EQ(quilbe.boxes(), 1u) << "reported once";
    EXPECT_EQ(quilbe.close(), 0u);
}

} // namespace

namespace {

// --ports: which port each number is now, printed to whoever started it.
TEST_F(ProgramTest, PortsSaysWhichPortEachNumberIs) {
    FILE* out = _popen("..\\..\\src\\quilbe.exe --ports", "r");
    ASSERT_NE(out, nullptr);
    std::string said;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, out)) said += buffer;
    EXPECT_EQ(_pclose(out), 0);
    std::erase(said, '\r');
    // Wine's ports are COM1 to COM3 with no adapter behind them.
    EXPECT_EQ(said, "COM 1: COM1\nCOM 2: COM2\n");
}

} // namespace

namespace {

// The screen's resolution as this prefix tells its programs from their start
// (the user's setting first, then the machine's); put back when done.
class ScreenDpi {
public:
    explicit ScreenDpi(DWORD dpi) {
        set(HKEY_CURRENT_USER, L"Control Panel\\Desktop", dpi);
        set(HKEY_CURRENT_CONFIG, L"Software\\Fonts", dpi);
    }
    ~ScreenDpi() {
        RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", L"LogPixels");
        set(HKEY_CURRENT_CONFIG, L"Software\\Fonts", 96);
    }
    ScreenDpi(const ScreenDpi&) = delete;
    ScreenDpi& operator=(const ScreenDpi&) = delete;

private:
    static void set(HKEY root, const wchar_t* key, DWORD dpi) {
        RegSetKeyValueW(root, key, L"LogPixels", REG_DWORD, &dpi, sizeof dpi);
    }
};

// On a 144-dpi screen the window is the layout's size at that resolution,
// not the 96-dpi pixels shrunk to two thirds.
TEST_F(ProgramTest, TheLayoutScalesWithTheScreensResolution) {
    const ScreenDpi dpi(144);
    Quilbe quilbe;
    ASSERT_TRUE(quilbe.ready());
    RECT client{};
    GetClientRect(quilbe.window, &client);
    EXPECT_EQ(client.right, 614) << "409 at 1.5";
    EXPECT_EQ(client.bottom, 503) << "335 at 1.5";
    RECT field{};
    GetWindowRect(quilbe.landingField, &field);
    MapWindowPoints(HWND_DESKTOP, quilbe.window, reinterpret_cast<POINT*>(&field), 2);
    EXPECT_EQ(field.left, 96);
    EXPECT_EQ(field.top, 12);
    EXPECT_EQ(field.right - field.left, 410);
    EXPECT_EQ(field.bottom - field.top, 32);
    EXPECT_EQ(quilbe.close(), 0u);
}

} // namespace
