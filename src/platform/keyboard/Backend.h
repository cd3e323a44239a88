// SPDX-License-Identifier: MIT
// Which keyboard backend types the received characters, and its creation.
// XTest reaches X11 clients only; a Wayland session types through its
// compositor's virtual keyboard where the compositor offers one (the wlroots
// family), through the desktop's remote-desktop portal where it offers a
// keyboard (GNOME, KDE Plasma), and through a uinput virtual keyboard
// otherwise, as on the text console. The user may choose one instead.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "keys/Keyboard.h"

namespace keyboard {

enum class BackendKind { X11, Wayland, Portal, Uinput };

// What the session tells about its display server, and the user's choice.
struct SessionEnv {
    std::string display;        // DISPLAY
    std::string waylandDisplay; // WAYLAND_DISPLAY
    std::string sessionType;    // XDG_SESSION_TYPE
    std::string choice;         // QUILBE_KEYBOARD: a backend's option name, or empty
};

SessionEnv CurrentSessionEnv();

// What a Wayland session's desktop offers; asked only there, at most once each.
struct SessionOffers {
    std::function<bool()> virtualKeyboard; // the compositor's virtual keyboard protocol
    std::function<bool()> portalKeyboard;  // the remote-desktop portal with a keyboard
};

struct BackendChoice {
    BackendKind kind;
    std::string why; // for the log
};

// The user's choice when it names a backend; otherwise XTest in an X11
// session; in a Wayland session the compositor's virtual keyboard, else the
// portal, else uinput; uinput with no display.
BackendChoice ChooseBackend(const SessionEnv& env, const SessionOffers& offers);

// The backend a QUILBE_KEYBOARD value names ("xtest", "virtual-keyboard",
// "portal", "uinput"); nothing for any other.
std::optional<BackendKind> BackendNamed(const std::string& name);

// The offers of the session's own Wayland display and session bus.
SessionOffers CurrentSessionOffers(const SessionEnv& env);

const char* BackendName(BackendKind kind);

// Creates the backend; keepWaiting serves while the desktop asks the user.
// Raises keys::KeyboardError when it cannot be had.
std::unique_ptr<keys::Keyboard> CreateKeyboard(BackendKind kind, const SessionEnv& env,
                                               const keys::KeepWaiting& keepWaiting);

} // namespace keyboard
