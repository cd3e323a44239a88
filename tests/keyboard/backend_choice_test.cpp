// SPDX-License-Identifier: MIT
// Which backend types in which kind of session, and the user's choice.
#include <gtest/gtest.h>

#include <string>

#include "platform/keyboard/Backend.h"

namespace keyboard {
namespace {

// Each row feeds a session's environment and two canned answers to ChooseBackend. The answers are
// wrapped in lambdas that note whether they were called, so the test checks the backend chosen and
// also how much had to be asked to choose it.
TEST(ChooseBackend, BySessionKindAndWhatTheDesktopOffers) {
    struct Case {
        const char* what;
        SessionEnv env;
        // The X11 rows set both answers to true, so a chooser that asked before looking at the
        // environment would end up with another backend and fail.
        bool virtualKeyboard; // the compositor's virtual keyboard protocol
        bool portal;          // the remote-desktop portal with a keyboard
        BackendKind expected;
    };
    // The environment's strings are the X display, the Wayland display, the session type and the
    // user's choice, in that order. In the GNOME or KDE row the Wayland session leads to the first
    // question, which is answered no, then to the second, answered yes, hence Portal. Choices
    // match by exact case: "UINPUT" is treated like an empty choice and that row also ends at
    // Portal.
    const Case cases[] = {
        {"X11 session", {":0", "", "x11", ""}, true, true, BackendKind::X11},
        {"wlroots session with XWayland", {":0", "wayland-0", "wayland", ""}, true, true, BackendKind::Wayland},
        {"GNOME or KDE on Wayland", {":0", "wayland-0", "wayland", ""}, false, true, BackendKind::Portal},
        {"Wayland, neither offered", {":0", "wayland-0", "wayland", ""}, false, false, BackendKind::Uinput},
        {"Wayland session type alone", {"", "", "wayland", ""}, false, false, BackendKind::Uinput},
        {"Wayland socket without session type", {":1", "wayland-0", "", ""}, true, false, BackendKind::Wayland},
        {"Wayland socket without session type, portal", {":1", "wayland-0", "", ""}, false, true, BackendKind::Portal},
        {"nested Wayland compositor in an X11 session", {":0", "wayland-1", "x11", ""}, true, true, BackendKind::X11},
        {"startx from a console", {":0", "", "tty", ""}, true, true, BackendKind::X11},
        {"display without session type (ssh -X, Xvfb)", {"localhost:10.0", "", "", ""}, true, true, BackendKind::X11},
        {"text console", {"", "", "tty", ""}, true, true, BackendKind::Uinput},
        {"nothing known", {"", "", "", ""}, true, true, BackendKind::Uinput},
        {"X11 session type but no display", {"", "", "x11", ""}, true, true, BackendKind::Uinput},
        {"the user chose uinput on GNOME", {":0", "wayland-0", "wayland", "uinput"}, false, true, BackendKind::Uinput},
        {"the user chose the portal on sway",
         {":0", "wayland-0", "wayland", "portal"},
         true,
         true,
         BackendKind::Portal},
        {"the user chose XTest on Wayland", {":0", "wayland-0", "wayland", "xtest"}, true, true, BackendKind::X11},
        {"the user chose the virtual keyboard",
         {"", "wayland-0", "", "virtual-keyboard"},
         false,
         true,
         BackendKind::Wayland},
        {"an unknown choice counts for nothing",
         {":0", "wayland-0", "wayland", "UINPUT"},
         false,
         true,
         BackendKind::Portal},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that a question asked for one row does not count against the
        // next.
        bool askedVirtualKeyboard = false, askedPortal = false;
        const BackendChoice got = ChooseBackend(c.env, {[&] {
                                                            askedVirtualKeyboard = true;
                                                            return c.virtualKeyboard;
                                                        },
                                                        [&] {
                                                            askedPortal = true;
                                                            return c.portal;
                                                        }});
        EXPECT_EQ(got.kind, c.expected) << c.what;
        // A reason is due for every outcome, the uinput fallback included.
        EXPECT_FALSE(got.why.empty()) << c.what;
        // Only a Wayland session may cost a connection to a compositor or the
        // bus, and the portal only where the compositor has no virtual keyboard.
        if (c.expected == BackendKind::X11 || c.expected == BackendKind::Wayland) {
            // A Wayland result means the virtual keyboard was offered or named by the user, so the
            // portal had nothing left to decide.
            EXPECT_FALSE(askedPortal) << c.what;
        }
        if (c.expected == BackendKind::X11) {
            EXPECT_FALSE(askedVirtualKeyboard) << c.what;
        }
        // BackendNamed keeps the unknown "UINPUT" out of this check, since that row has to ask. A
        // known choice is taken unasked: "virtual-keyboard" gives Wayland although its row would
        // answer false.
        if (!c.env.choice.empty() && BackendNamed(c.env.choice)) {
            EXPECT_FALSE(askedVirtualKeyboard || askedPortal) << c.what;
        }
    }
}

} // namespace
} // namespace keyboard
