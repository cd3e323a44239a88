// SPDX-License-Identifier: MIT
// The two small interfaces that stand between the typing routine and a
// keyboard backend (X11, Wayland or uinput), so the routine never knows which
// one runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>

#include "keys/KeyEvents.h"

namespace keys {

// Character to key-scan result in the active keyboard layout. A byte is a
// Windows-1252 character.
class LayoutLookup {
public:
    virtual ~LayoutLookup() = default;
    virtual KeyScan keyScan(unsigned char ch) = 0;
};

// Delivers key events, in order, to the window with the keyboard focus. One call
// carries one character's events and is flushed to the system as a whole.
class KeyInjector {
public:
    virtual ~KeyInjector() = default;
    virtual void send(std::span<const KeyEvent> events) = 0;
    // Milliseconds until keys sent reach anyone as sent (a fresh virtual
    // device is not yet known to the desktop; the user holds a modifier that
    // would combine with them); 0 when they do now. The typing routine waits
    // this out as part of its pause, and asks again until it is 0, so the
    // user interface keeps working.
    virtual std::int32_t msUntilReady() const { return 0; }
};

// Whole milliseconds from now until `when`, rounded up; 0 once it has passed.
inline std::int32_t MsUntil(std::chrono::steady_clock::time_point when) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<std::int32_t>(left.count()) : 0;
}

// A backend is both; destroying it leaves no key down.
class Keyboard : public LayoutLookup, public KeyInjector {
public:
    // A backend the desktop grants for one run (a remote-desktop session) is
    // made when the run starts and given back when it ends; the others last.
    virtual bool perRun() const { return false; }
    // True once the desktop has ended such a grant: it types no more.
    virtual bool ended() { return false; }
};

// Keeps the user interface alive while a backend waits for the desktop (its
// consent dialog, the answer to a call): processes the interface's messages,
// waiting at most maxWaitMs for one or for the descriptor fd (none when
// negative) to become readable; it may return earlier. Returns whether the
// wait is still wanted: false once the run it serves has ended, and at once,
// without processing anything, while the program is ending.
using KeepWaiting = std::function<bool(int fd, std::int32_t maxWaitMs)>;

// Failures of a keyboard backend. The shell turns the kind into the user's text.
class KeyboardError : public std::runtime_error {
public:
    enum class Kind {
        NoDisplay,         // no X display could be opened
        NoCompositor,      // no Wayland compositor answered
        NoVirtualKeyboard, // the compositor offers no virtual keyboard (or no seat)
        NoXTest,           // the X server lacks the XTest extension
        NoKeymap,          // no keymap could be obtained or compiled
        UinputMissing,     // /dev/uinput does not exist
        UinputDenied,      // no permission for /dev/uinput
        Io,                // writing an event failed
        NoPortal,          // the desktop's remote-desktop portal is missing or offers no keyboard
        PortalRefused,     // the user or the desktop refused the remote-desktop session
        PortalClosed,      // the desktop ended the remote-desktop session
        Abandoned,         // the run ended while the desktop was asking
    };
    KeyboardError(Kind kind, const std::string& detail, int osError = 0)
        : std::runtime_error(detail), kind_(kind), osError_(osError) {}
    Kind kind() const noexcept { return kind_; }
    int osError() const noexcept { return osError_; }

private:
    Kind kind_;
    int osError_;
};

} // namespace keys
