// SPDX-License-Identifier: MIT
// The keyboard this system types through, chosen once at start.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "keys/Keyboard.h"
#include "keys/Pause.h"

namespace keyboard {

struct SystemKeyboard {
    // Creates the backend; keepWaiting serves while the desktop asks the
    // user. Raises keys::KeyboardError when it cannot be had.
    std::function<std::unique_ptr<keys::Keyboard>(const keys::KeepWaiting&)> create;
    // The desktop grants it per run (the portal).
    bool perRun = false;
    // Which backend and why, for the log.
    std::string description;
};

SystemKeyboard ChooseSystemKeyboard();

// The tick counter the pause before each character is measured with: the
// system's own where it has one for that (GetTickCount on Windows).
std::unique_ptr<keys::TickClock> SystemTickClock();

} // namespace keyboard
