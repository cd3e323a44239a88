// SPDX-License-Identifier: MIT
// The keyboard backend for Wayland desktops that offer no virtual keyboard
// protocol (GNOME, KDE Plasma): the desktop's remote-desktop portal
// (org.freedesktop.portal.RemoteDesktop on the session bus). A session that
// asks for the keyboard only is started when the run starts and closed when
// it ends; characters go out as keysyms, which the compositor maps in the
// session's current layout, Shift included: one press and one release per
// character. The lookup reads that layout from the compositor (the seat's
// keymap), so a character the layout lacks is not sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "keys/Keyboard.h"

namespace keyboard {

struct PortalOptions {
    // The session bus ("unix:path=..."); empty: the user's own.
    std::string busAddress;
    // The compositor whose seat keymap decides what can be typed; empty: the
    // session's WAYLAND_DISPLAY.
    std::string waylandDisplay;
    // Where the portal's restore token is kept (interface version 2 and
    // later); empty: none is kept and the desktop may ask at every start.
    std::string tokenFile;
    // Keeps the window alive while the portal is waited for; false abandons
    // the start (keys::KeyboardError Abandoned), or the wait for the answer
    // to a key, which is then sent without one.
    keys::KeepWaiting keepWaiting;
    // How long a call to the portal may go unanswered before the portal
    // counts as failed.
    std::chrono::milliseconds callLimit = std::chrono::seconds(10);
};

// Starts a remote-desktop session with the keyboard. Raises keys::KeyboardError:
// NoPortal (no portal, or it offers no keyboard), PortalRefused (the user or
// the desktop said no), PortalClosed, Abandoned, or Io.
std::unique_ptr<keys::Keyboard> CreatePortalKeyboard(const PortalOptions& options);

// The version of the portal's RemoteDesktop interface on the bus (empty
// address: the user's session bus) when it offers a keyboard; 0 otherwise.
// Asks once, with a short limit.
std::uint32_t PortalKeyboardVersion(const std::string& busAddress);

// Where the restore token belongs: $XDG_CONFIG_HOME/quilbe/portal-token, or
// ~/.config/quilbe/portal-token; empty when neither is known.
std::string DefaultPortalTokenFile();

} // namespace keyboard
