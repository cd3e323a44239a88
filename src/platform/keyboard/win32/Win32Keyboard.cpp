// SPDX-License-Identifier: MIT
// The key events go out through SendInput, one call per character, with the
// very fields keybd_event fills (virtual key, scan code 0, KEYEVENTF_KEYUP or
// nothing, no time, no extra information): keybd_event is SendInput with one
// event. A batch enters the input stream as a whole, so a key the user types
// meanwhile cannot land between our Shift and the key it shifts, and its
// answer tells how many events the system took, where keybd_event says
// nothing.
#include "platform/keyboard/win32/Win32Keyboard.h"

#include <array>
#include <string>
#include <vector>

#include <windows.h>

#include "platform/log/Log.h"

namespace keyboard {
namespace {

using keys::KeyboardError;

WORD VirtualKey(keys::Key key) {
    return key == keys::kShift ? VK_SHIFT : static_cast<WORD>(key & 0xFF);
}

INPUT KeyInput(WORD vk, bool release) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.dwFlags = release ? KEYEVENTF_KEYUP : 0;
    return in;
}

// The modifiers that would combine with a typed key, and their names.
struct Modifier {
    int vk;
    const char* name;
};
constexpr std::array<Modifier, 5> kModifiers{{
    {VK_SHIFT, "Shift"},
    {VK_CONTROL, "Ctrl"},
    {VK_MENU, "Alt"},
    {VK_LWIN, "the left Windows key"},
    {VK_RWIN, "the right Windows key"},
}};

} // namespace

Win32Keyboard::~Win32Keyboard() {
    std::array<INPUT, 256> ups{};
    UINT count = 0;
    for (std::size_t vk = 0; vk < down_.size(); ++vk)
        if (down_[vk]) ups[count++] = KeyInput(static_cast<WORD>(vk), true);
    if (count > 0 && SendInput(count, ups.data(), sizeof(INPUT)) != count)
        logging::Log("could not release every key at the end (error %lu)", GetLastError());
}

keys::KeyScan Win32Keyboard::keyScan(unsigned char ch) {
    HKL layout = nullptr;
    if (HWND focused = GetForegroundWindow(); focused != nullptr)
        layout = GetKeyboardLayout(GetWindowThreadProcessId(focused, nullptr));
    if (layout == nullptr) layout = GetKeyboardLayout(0);
    return static_cast<keys::KeyScan>(VkKeyScanExA(static_cast<CHAR>(ch), layout));
}

void Win32Keyboard::send(std::span<const keys::KeyEvent> events) {
    std::vector<INPUT> batch;
    batch.reserve(events.size());
    for (const keys::KeyEvent& e : events) batch.push_back(KeyInput(VirtualKey(e.key), e.dir == keys::KeyDir::Release));
    if (batch.empty()) return;

    const UINT count = static_cast<UINT>(batch.size());
    const UINT taken = SendInput(count, batch.data(), sizeof(INPUT));
    const DWORD error = taken == count ? 0 : GetLastError();
    for (UINT i = 0; i < taken; ++i) down_[batch[i].ki.wVk] = (batch[i].ki.dwFlags & KEYEVENTF_KEYUP) == 0;
    if (taken != count)
        throw KeyboardError(KeyboardError::Kind::Io,
                            "the system took " + std::to_string(taken) + " of " + std::to_string(count) +
                                " key events (error " + std::to_string(error) + ")",
                            static_cast<int>(error));
}

std::int32_t Win32Keyboard::msUntilReady() const {
    std::string held;
    for (const Modifier& m : kModifiers) {
        if (down_[static_cast<std::size_t>(m.vk)]) continue;
        if ((GetAsyncKeyState(m.vk) & 0x8000) == 0) continue;
        if (!held.empty()) held += ", ";
        held += m.name;
    }
    if (held.empty()) {
        waitLogged_ = false;
        return 0;
    }
    if (!waitLogged_)
        logging::Log("typing waits until the user lets go of %s, which would combine with the typed keys",
                     held.c_str());
    waitLogged_ = true;
    return kHeldRecheckMs;
}

std::unique_ptr<keys::Keyboard> CreateWin32Keyboard() {
    return std::make_unique<Win32Keyboard>();
}

} // namespace keyboard
