// Which keyboard backend types the received characters, and its creation.
// XTest reaches X11 clients only; Wayland sessions and the text console get a
// uinput virtual keyboard instead.
#pragma once

#include <memory>
#include <string>

#include "keys/Keyboard.h"

namespace keyboard {

enum class BackendKind { X11, Uinput };

// What the session tells about its display server.
struct SessionEnv {
    std::string display;         // DISPLAY
    std::string waylandDisplay;  // WAYLAND_DISPLAY
    std::string sessionType;     // XDG_SESSION_TYPE
};

SessionEnv CurrentSessionEnv();

// XTest in an X11 session; uinput in a Wayland session or with no display.
BackendKind ChooseBackend(const SessionEnv& env);

const char* BackendName(BackendKind kind);

// Creates the backend. Raises keys::KeyboardError when it cannot be had.
std::unique_ptr<keys::Keyboard> CreateKeyboard(BackendKind kind, const SessionEnv& env);

} // namespace keyboard
