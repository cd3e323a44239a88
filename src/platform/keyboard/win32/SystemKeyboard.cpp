// SPDX-License-Identifier: MIT
// Windows has one way to type into another program: the system's input
// stream, which needs no grant and lasts as long as the program.
#include "platform/keyboard/SystemKeyboard.h"

#include "platform/keyboard/win32/TickCountClock.h"
#include "platform/keyboard/win32/Win32Keyboard.h"

namespace keyboard {

SystemKeyboard ChooseSystemKeyboard() {
    SystemKeyboard chosen;
    chosen.create = [](const keys::KeepWaiting&) { return CreateWin32Keyboard(); };
    chosen.perRun = false;
    chosen.description = "the system's input stream (SendInput), in the focused window's keyboard layout";
    return chosen;
}

std::unique_ptr<keys::TickClock> SystemTickClock() {
    return std::make_unique<TickCountClock>();
}

} // namespace keyboard
