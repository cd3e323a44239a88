// SPDX-License-Identifier: MIT
// The choice of keyboard backend by the kind of session.
#include "platform/keyboard/Backend.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/keyboard/portal/PortalKeyboard.h"
#include "platform/keyboard/uinput/UinputKeyboard.h"
#include "platform/keyboard/wayland/WaylandKeyboard.h"
#include "platform/keyboard/x11/X11Keyboard.h"

namespace keyboard {
namespace {

std::string envOrEmpty(const char* name) {
    const char* value = std::getenv(name);
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    // Unset and set-but-empty thus look the same to the callers, which test with empty().
    return value ? value : "";
}

// A Wayland session also has DISPLAY (XWayland), but XTest there reaches X
// clients only.
bool IsWaylandSession(const SessionEnv& env) {
    // An explicit session type outranks WAYLAND_DISPLAY: "x11" with a Wayland display set is X11,
    // while "tty" with one set is Wayland. Type "wayland" is enough even when no display is named.
    return env.sessionType == "wayland" || (!env.waylandDisplay.empty() && env.sessionType != "x11");
}

} // namespace

SessionEnv CurrentSessionEnv() {
    // Filled by position, and the fields are all strings: a changed order here or in SessionEnv
    // would still compile and swap their meanings.
    return {envOrEmpty("DISPLAY"), envOrEmpty("WAYLAND_DISPLAY"), envOrEmpty("XDG_SESSION_TYPE"),
            envOrEmpty("QUILBE_KEYBOARD")};
}

std::optional<BackendKind> BackendNamed(const std::string& name) {
    if (name == "xtest") return BackendKind::X11;
    if (name == "virtual-keyboard") return BackendKind::Wayland;
    if (name == "portal") return BackendKind::Portal;
    if (name == "uinput") return BackendKind::Uinput;
    return std::nullopt;
}

BackendChoice ChooseBackend(const SessionEnv& env, const SessionOffers& offers) {
    std::string ignored;
    if (!env.choice.empty()) {
        // A named backend is taken without asking the offers, so one the session cannot provide
        // fails only in CreateKeyboard. Names match exactly: "XTest" is not "xtest" and falls
        // through to the automatic choice, with the reason kept in front of the log text.
        if (const std::optional<BackendKind> chosen = BackendNamed(env.choice))
            return {*chosen, "QUILBE_KEYBOARD=" + env.choice};
        ignored = "QUILBE_KEYBOARD=" + env.choice + " names no backend (xtest, virtual-keyboard, portal, uinput); ";
    }
    if (IsWaylandSession(env)) {
        // The order is the preference, and the portal is asked only after the compositor has said
        // no. An empty function counts as no offer, since calling one would throw
        // std::bad_function_call.
        if (offers.virtualKeyboard && offers.virtualKeyboard())
            return {BackendKind::Wayland, ignored + "the compositor offers a virtual keyboard"};
        if (offers.portalKeyboard && offers.portalKeyboard())
            return {BackendKind::Portal,
                    ignored + "Wayland without a virtual keyboard; the desktop's portal offers one"};
        return {BackendKind::Uinput, ignored + "Wayland without a virtual keyboard or a remote-desktop portal"};
    }
    // startx from a console leaves XDG_SESSION_TYPE at "tty": DISPLAY decides.
    if (!env.display.empty()) return {BackendKind::X11, ignored + "an X11 session"};
    return {BackendKind::Uinput, ignored + "no display"};
}

SessionOffers CurrentSessionOffers(const SessionEnv& env) {
    // The display name is captured by copy because the functions may be called after env is gone.
    // Nothing is probed until ChooseBackend calls them.
    return {[display = env.waylandDisplay] { return DisplayOffersVirtualKeyboard(display); },
            [] { return PortalKeyboardVersion("") > 0; }};
}

const char* BackendName(BackendKind kind) {
    switch (kind) {
    case BackendKind::X11: return "XTest";
    case BackendKind::Wayland: return "the compositor's virtual keyboard";
    case BackendKind::Portal: return "the desktop's remote-desktop portal";
    case BackendKind::Uinput: return "uinput";
    }
    // Reached only by a value outside the enumerators; without a default label the compiler can
    // warn when a new kind is not handled above.
    return "unknown";
}

std::unique_ptr<keys::Keyboard> CreateKeyboard(BackendKind kind, const SessionEnv& env,
                                               const keys::KeepWaiting& keepWaiting) {
    // The compositor's socket when there is one; libwayland's default
    // ("wayland-0") in a Wayland session that names none.
    const std::string wayland =
        !env.waylandDisplay.empty() ? env.waylandDisplay : (IsWaylandSession(env) ? "wayland-0" : "");
    switch (kind) {
    case BackendKind::X11: return CreateX11Keyboard(env.display);
    case BackendKind::Wayland: return CreateWaylandKeyboard(env.waylandDisplay);
    case BackendKind::Portal:
        // Only the portal takes keepWaiting, as it may have to wait for the user's consent.
        // callLimit is not named here and keeps its default of ten seconds.
        return CreatePortalKeyboard({.busAddress = "",
                                     .waylandDisplay = wayland,
                                     .tokenFile = DefaultPortalTokenFile(),
                                     .keepWaiting = keepWaiting});
    case BackendKind::Uinput: return CreateUinputKeyboard(wayland);
    }
    throw std::logic_error("unknown keyboard backend");
}

} // namespace keyboard
