// SPDX-License-Identifier: MIT
// The Windows keyboard under wine, in the layout that in_layout.sh set
// (QUILBE_TEST_LAYOUT): the key scan of every character we serve, and whole
// texts typed into another program's edit field and read back from it.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keys/KeyEvents.h"
#include "keys/TypingRoutine.h"
#include "platform/keyboard/SystemKeyboard.h"
#include "platform/keyboard/win32/TickCountClock.h"
#include "platform/keyboard/win32/Win32Keyboard.h"

namespace {

using namespace std::chrono_literals;
using keys::KeyDir;
using keys::KeyEvent;
using keys::KeyScan;
using keys::kNoKey;
using keys::kShift;

std::string Layout() {
    const char* layout = std::getenv("QUILBE_TEST_LAYOUT");
    return layout != nullptr ? layout : "";
}

#define NEED_LAYOUT()                                                                                                  \
    if (Layout().empty()) GTEST_SKIP() << "runs through in_layout.sh, which sets the X display's layout"

// Windows-1252 bytes as the characters they are.
std::wstring FromAnsi(const std::string& bytes) {
    if (bytes.empty()) return {};
    const int size = static_cast<int>(bytes.size());
    std::wstring wide(bytes.size(), L'\0');
    const int n = MultiByteToWideChar(1252, 0, bytes.data(), size, wide.data(), size);
    wide.resize(static_cast<std::size_t>(n));
    return wide;
}

template <class Pred> bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The other program: its window in front, its edit field focused.
class EditWindow {
public:
    explicit EditWindow(const std::string& title) {
        std::wstring exe(MAX_PATH, L'\0');
        exe.resize(GetModuleFileNameW(nullptr, exe.data(), MAX_PATH));
        exe = exe.substr(0, exe.find_last_of(L"\\/") + 1) + L"edit_window.exe";
        std::wstring line = L"edit_window.exe \"" + FromAnsi(title) + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &process_))
            return;
        WaitFor(
            [&] {
                window_ = FindWindowA("QuilbeTestEditWindow", title.c_str());
                if (window_ != nullptr) edit_ = FindWindowExW(window_, nullptr, L"EDIT", nullptr);
                return ready();
            },
            10s);
    }
    ~EditWindow() {
        if (process_.hProcess == nullptr) return;
        if (window_ != nullptr) PostMessageW(window_, WM_CLOSE, 0, 0);
        if (WaitForSingleObject(process_.hProcess, 5000) != WAIT_OBJECT_0) TerminateProcess(process_.hProcess, 1);
        CloseHandle(process_.hThread);
        CloseHandle(process_.hProcess);
    }
    EditWindow(const EditWindow&) = delete;
    EditWindow& operator=(const EditWindow&) = delete;

    // Where the focus is instead, for a failure's message.
    std::string state() const {
        GUITHREADINFO gui{};
        gui.cbSize = sizeof gui;
        GetGUIThreadInfo(process_.dwThreadId, &gui);
        DWORD code = 0;
        GetExitCodeProcess(process_.hProcess, &code);
        char text[200];
        std::snprintf(text, sizeof text, "window %p, field %p, foreground %p, focus %p, program's exit code %lu",
                      static_cast<void*>(window_), static_cast<void*>(edit_), static_cast<void*>(GetForegroundWindow()),
                      static_cast<void*>(gui.hwndFocus), code);
        return text;
    }

    // Started, in front and its field focused.
    bool ready() const {
        if (edit_ == nullptr) return false;
        GUITHREADINFO gui{};
        gui.cbSize = sizeof gui;
        return GetForegroundWindow() == window_ && GetGUIThreadInfo(process_.dwThreadId, &gui) &&
               gui.hwndFocus == edit_;
    }

    void clear() const {
        SendMessageTimeoutW(edit_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""), SMTO_ABORTIFHUNG, 2000, nullptr);
    }

    std::wstring text() const {
        DWORD_PTR length = 0;
        if (!SendMessageTimeoutW(edit_, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &length)) return L"<no answer>";
        std::wstring text(length + 1, L'\0');
        DWORD_PTR copied = 0;
        if (!SendMessageTimeoutW(edit_, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                                 2000, &copied))
            return L"<no answer>";
        text.resize(copied);
        return text;
    }

    // The field's text once it is `expected`, or what it holds after a while
    // without getting there.
    std::wstring textOnce(const std::wstring& expected) const {
        std::wstring got;
        WaitFor([&] { return (got = text()) == expected; }, 5s);
        return got;
    }

private:
    PROCESS_INFORMATION process_{};
    HWND window_ = nullptr;
    HWND edit_ = nullptr;
};

// What the program's message loop does in a pause; this test has no windows
// of its own, so it only waits.
class WaitingPump final : public keys::MessagePump {
public:
    void processMessages(std::int32_t maxWaitMs) override {
        if (maxWaitMs > 0) MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(maxWaitMs), QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
};

// One notification of the typing routine that reads `text`.
void Type(keys::Keyboard& keyboard, const std::string& text, std::int32_t delayMs = 0) {
    keyboard::TickCountClock clock;
    WaitingPump pump;
    keys::TypingRoutine routine(clock, pump);
    bool read = false;
    routine({.delay = [&] { return delayMs; },
             .keyboard = [&]() -> keys::Keyboard& { return keyboard; },
             .read =
                 [&] {
                     if (read) return std::string();
                     read = true;
                     return text;
                 },
             .runEnded = [] { return false; }});
}

// --- The key scan, row by row ----------------------------------------------

struct ScanRow {
    unsigned char ch;
    KeyScan us;
    KeyScan de;
    // Where wine answers otherwise for German: it names the keys beside the
    // letters by their places on a US keyboard (o umlaut sits where US has ;
    // and gets VK_OEM_1, VK_OEM_3 on Windows). They type the same characters.
    KeyScan deUnderWine = 0;
};

// Beyond the digits and letters: what differs between the two layouts, the
// umlauts, and characters that need AltGr on German keyboards.
const ScanRow kScanRows[] = {
    {' ', 0x0020, 0x0020},          {'!', 0x0131, 0x0131},          {'"', 0x01DE, 0x0132},
    {'#', 0x0133, 0x00BF, 0x00DC},  {'+', 0x01BB, 0x00BB, 0x00DD},  {'-', 0x00BD, 0x00BD, 0x00BF},
    {'_', 0x01BD, 0x01BD, 0x01BF},  {'/', 0x00BF, 0x0137},          {'(', 0x0139, 0x0138},
    {')', 0x0130, 0x0139},          {'?', 0x01BF, 0x01DB, 0x01BD},  {'@', 0x0132, 0x0651},
    {'\\', 0x00DC, 0x06DB, 0x06BD}, {0xE4, kNoKey, 0x00DE},         {0xC4, kNoKey, 0x01DE},
    {0xF6, kNoKey, 0x00C0, 0x00BA}, {0xD6, kNoKey, 0x01C0, 0x01BA}, {0xFC, kNoKey, 0x00BA, 0x00DB},
    {0xDC, kNoKey, 0x01BA, 0x01DB}, {0xDF, kNoKey, 0x00DB, 0x00BD},
};

bool UnderWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// The events typing a character gives: its key pressed and released, with
// Shift around it when the layout needs Shift alone; nothing for no key.
std::vector<KeyEvent> Expected(unsigned char ch, KeyScan scan) {
    std::vector<KeyEvent> out{keys::kShiftRelease};
    if (scan == kNoKey) return out;
    const bool shift = (scan >> 8) == 1 && !(ch >= '0' && ch <= '9');
    const keys::Key key = static_cast<keys::Key>(scan & 0xFF);
    if (shift) out.push_back({kShift, KeyDir::Press});
    out.push_back({key, KeyDir::Press});
    out.push_back({key, KeyDir::Release});
    if (shift) out.push_back(keys::kShiftRelease);
    return out;
}

TEST(Win32Layout, KeyScanAndEventsOfEveryServedCharacter) {
    NEED_LAYOUT();
    const bool de = Layout() == "de";
    std::vector<ScanRow> rows(std::begin(kScanRows), std::end(kScanRows));
    // Virtual keys name the letter, wherever the layout puts it (y and z
    // swap places on German keyboards, not codes).
    for (unsigned char c = '0'; c <= '9'; ++c) rows.push_back({c, c, c});
    for (unsigned char c = 'a'; c <= 'z'; ++c) {
        const auto upper = static_cast<KeyScan>(c - 'a' + 'A');
        rows.push_back({c, upper, upper});
        rows.push_back({static_cast<unsigned char>(upper), static_cast<KeyScan>(0x100 | upper),
                        static_cast<KeyScan>(0x100 | upper)});
    }

    keyboard::Win32Keyboard keyboard;
    for (const ScanRow& row : rows) {
        const KeyScan expected = !de ? row.us : UnderWine() && row.deUnderWine != 0 ? row.deUnderWine : row.de;
        const KeyScan scan = keyboard.keyScan(row.ch);
        EXPECT_EQ(scan, expected) << "character 0x" << std::hex << int(row.ch) << " ('" << row.ch << "')";
        const keys::CharEvents events = keys::charEvents(row.ch, scan);
        EXPECT_EQ(std::vector<KeyEvent>(events.begin(), events.end()), Expected(row.ch, expected))
            << "character 0x" << std::hex << int(row.ch);
    }
}

// --- Typing into another program -------------------------------------------

struct TypingRow {
    const char* what;
    std::string sent;     // Windows-1252 bytes, as the device sends them
    std::string expected; // what the field then holds
};

std::vector<TypingRow> TypingRows() {
    const std::string served = "0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    if (Layout() == "de")
        return {
            {"digits and letters", served, served},
            {"umlauts and sharp s", "\xE4\xF6\xFC\xC4\xD6\xDC\xDF", "\xE4\xF6\xFC\xC4\xD6\xDC\xDF"},
            {"y and z in their places", "yzYZ", "yzYZ"},
            {"characters typed with Shift alone", "!\"$%&/()=?", "!\"$%&/()=?"},
            // AltGr is Ctrl+Alt, never pressed: its key alone is typed.
            {"@ and \\ need AltGr", "a@b\\c",
             "aqb\xDF"
             "c"},
        };
    return {
        {"digits and letters", served, served},
        {"characters typed with Shift alone", "!@#$%^&*()_+\"", "!@#$%^&*()_+\""},
        {"characters without Shift", "-=[];',./\\`", "-=[];',./\\`"},
        // The layout has no key for it: nothing is typed.
        {"an umlaut", "x\xE4y", "xy"},
    };
}

TEST(Win32Layout, TextsTypedIntoAnotherProgramsField) {
    NEED_LAYOUT();
    keyboard::Win32Keyboard keyboard;
    EditWindow target("Quilbe test field");
    ASSERT_TRUE(target.ready()) << "the other program's field never had the focus: " << target.state();
    for (const TypingRow& row : TypingRows()) {
        target.clear();
        Type(keyboard, row.sent);
        const std::wstring expected = FromAnsi(row.expected);
        EXPECT_EQ(target.textOnce(expected), expected) << row.what;
    }
}

TEST(Win32Layout, AShiftedTextWithAPauseLeavesNoKeyDown) {
    NEED_LAYOUT();
    keyboard::Win32Keyboard keyboard;
    EditWindow target("Quilbe test field paced");
    ASSERT_TRUE(target.ready()) << "the other program's field never had the focus: " << target.state();
    Type(keyboard, "AbC", 30);
    EXPECT_EQ(target.textOnce(L"AbC"), L"AbC");
    for (int vk : {VK_SHIFT, int{'A'}, int{'B'}, int{'C'}})
        EXPECT_EQ(GetAsyncKeyState(vk) & 0x8000, 0) << "virtual key 0x" << std::hex << vk << " still down";
}

// --- What the layout does not decide ---------------------------------------

// The user's own Ctrl (played here by a key event of ours, as the system sees
// no difference) would turn the next letter into a shortcut: typing waits.
TEST(Win32Keyboard, WaitsWhileTheUserHoldsAModifier) {
    keyboard::Win32Keyboard keyboard;
    EXPECT_EQ(keyboard.msUntilReady(), 0);
    for (WORD vk : {WORD{VK_CONTROL}, WORD{VK_SHIFT}}) {
        INPUT in{};
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = vk;
        ASSERT_EQ(SendInput(1, &in, sizeof in), 1u);
        EXPECT_GT(keyboard.msUntilReady(), 0) << "virtual key 0x" << std::hex << vk;
        in.ki.dwFlags = KEYEVENTF_KEYUP;
        ASSERT_EQ(SendInput(1, &in, sizeof in), 1u);
        EXPECT_EQ(keyboard.msUntilReady(), 0) << "virtual key 0x" << std::hex << vk;
    }
}

// A run that ends between a press and its release (a failed send, the end of
// the program) must not leave Shift down for the user.
TEST(Win32Keyboard, LeavesNoKeyDownWhenDestroyed) {
    {
        keyboard::Win32Keyboard keyboard;
        const KeyEvent held[] = {{kShift, KeyDir::Press}, {VK_F13, KeyDir::Press}};
        keyboard.send(held);
        ASSERT_NE(GetAsyncKeyState(VK_SHIFT) & 0x8000, 0);
        ASSERT_NE(GetAsyncKeyState(VK_F13) & 0x8000, 0);
    }
    EXPECT_EQ(GetAsyncKeyState(VK_SHIFT) & 0x8000, 0);
    EXPECT_EQ(GetAsyncKeyState(VK_F13) & 0x8000, 0);
}

TEST(Win32Keyboard, TheSystemKeyboardLastsAndSaysWhatItIs) {
    const keyboard::SystemKeyboard chosen = keyboard::ChooseSystemKeyboard();
    EXPECT_FALSE(chosen.perRun);
    EXPECT_FALSE(chosen.description.empty());
    EXPECT_NE(chosen.create(nullptr), nullptr);
}

// Milliseconds: it moves on, and no faster than time does. (How far behind
// it may lag is the system's: wine updates it in steps, at times 25 ms late.)
TEST(Win32Keyboard, TheTickCountCountsMilliseconds) {
    keyboard::TickCountClock clock;
    const auto start = std::chrono::steady_clock::now();
    const std::uint32_t t0 = clock.ticks();
    ASSERT_TRUE(WaitFor([&] { return keys::elapsedTicks(t0, clock.ticks()) >= 100; }, 10s));
    const std::int32_t ticks = keys::elapsedTicks(t0, clock.ticks());
    const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // t0 itself may have been that late.
    EXPECT_LE(ticks, passed.count() + 50);
}

} // namespace
