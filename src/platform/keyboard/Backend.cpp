// SPDX-License-Identifier: MIT
// The choice of keyboard backend by the kind of session.
#include "platform/keyboard/Backend.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/keyboard/uinput/UinputKeyboard.h"
#include "platform/keyboard/wayland/WaylandKeyboard.h"
#include "platform/keyboard/x11/X11Keyboard.h"

namespace keyboard {
namespace {

std::string envOrEmpty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

SessionEnv CurrentSessionEnv() {
    return {envOrEmpty("DISPLAY"), envOrEmpty("WAYLAND_DISPLAY"), envOrEmpty("XDG_SESSION_TYPE")};
}

BackendKind ChooseBackend(const SessionEnv& env, const std::function<bool()>& compositorOffersVirtualKeyboard) {
    // A Wayland session also has DISPLAY (XWayland), but XTest there reaches
    // X clients only.
    const bool wayland = env.sessionType == "wayland" || (!env.waylandDisplay.empty() && env.sessionType != "x11");
    if (wayland) return compositorOffersVirtualKeyboard() ? BackendKind::Wayland : BackendKind::Uinput;
    // startx from a console leaves XDG_SESSION_TYPE at "tty": DISPLAY decides.
    if (!env.display.empty()) return BackendKind::X11;
    return BackendKind::Uinput;
}

bool SessionOffersVirtualKeyboard(const SessionEnv& env) {
    return DisplayOffersVirtualKeyboard(env.waylandDisplay);
}

const char* BackendName(BackendKind kind) {
    switch (kind) {
    case BackendKind::X11: return "XTest";
    case BackendKind::Wayland: return "the compositor's virtual keyboard";
    case BackendKind::Uinput: return "uinput";
    }
    return "unknown";
}

std::unique_ptr<keys::Keyboard> CreateKeyboard(BackendKind kind, const SessionEnv& env) {
    switch (kind) {
    case BackendKind::X11: return CreateX11Keyboard(env.display);
    case BackendKind::Wayland: return CreateWaylandKeyboard(env.waylandDisplay);
    case BackendKind::Uinput: return CreateUinputKeyboard();
    }
    throw std::logic_error("unknown keyboard backend");
}

} // namespace keyboard
