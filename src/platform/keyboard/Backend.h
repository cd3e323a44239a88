// SPDX-License-Identifier: MIT
// Which keyboard backend types the received characters, and its creation.
// XTest reaches X11 clients only; a Wayland session types through its
// compositor's virtual keyboard where the compositor offers one, and through a
// uinput virtual keyboard otherwise, as on the text console.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "keys/Keyboard.h"

namespace keyboard {

enum class BackendKind { X11, Wayland, Uinput };

// What the session tells about its display server.
struct SessionEnv {
    std::string display;        // DISPLAY
    std::string waylandDisplay; // WAYLAND_DISPLAY
    std::string sessionType;    // XDG_SESSION_TYPE
};

SessionEnv CurrentSessionEnv();

// XTest in an X11 session; in a Wayland session the compositor's virtual
// keyboard when it offers one (asked only there), else uinput; uinput with no
// display.
BackendKind ChooseBackend(const SessionEnv& env, const std::function<bool()>& compositorOffersVirtualKeyboard);

// Asks the compositor on the session's own Wayland display.
bool SessionOffersVirtualKeyboard(const SessionEnv& env);

const char* BackendName(BackendKind kind);

// Creates the backend. Raises keys::KeyboardError when it cannot be had.
std::unique_ptr<keys::Keyboard> CreateKeyboard(BackendKind kind, const SessionEnv& env);

} // namespace keyboard
