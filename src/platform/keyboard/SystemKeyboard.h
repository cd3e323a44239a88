// SPDX-License-Identifier: MIT
// The keyboard this system types through, chosen once at start.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "keys/Keyboard.h"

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

} // namespace keyboard
