// The choice of keyboard backend by the kind of session.
#include "platform/keyboard/Backend.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/keyboard/uinput/UinputKeyboard.h"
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

BackendKind ChooseBackend(const SessionEnv& env) {
    // A Wayland session also has DISPLAY (Xwayland), but XTest there reaches
    // X clients only.
    if (env.sessionType == "wayland") return BackendKind::Uinput;
    if (!env.waylandDisplay.empty() && env.sessionType != "x11") return BackendKind::Uinput;
    // startx from a console leaves XDG_SESSION_TYPE at "tty": DISPLAY decides.
    if (!env.display.empty()) return BackendKind::X11;
    return BackendKind::Uinput;
}

const char* BackendName(BackendKind kind) {
    switch (kind) {
    case BackendKind::X11: return "XTest";
    case BackendKind::Uinput: return "uinput";
    }
    return "unknown";
}

std::unique_ptr<keys::Keyboard> CreateKeyboard(BackendKind kind, const SessionEnv& env) {
    switch (kind) {
    case BackendKind::X11: return CreateX11Keyboard(env.display);
    case BackendKind::Uinput: return CreateUinputKeyboard();
    }
    throw std::logic_error("unknown keyboard backend");
}

} // namespace keyboard
