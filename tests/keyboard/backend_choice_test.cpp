// SPDX-License-Identifier: MIT
// Which backend types in which kind of session.
#include <gtest/gtest.h>

#include <string>

#include "platform/keyboard/Backend.h"

namespace keyboard {
namespace {

TEST(ChooseBackend, BySessionKindAndWhatTheCompositorOffers) {
    struct Case {
        const char* what;
        SessionEnv env;
        bool offers; // the compositor's virtual keyboard
        BackendKind expected;
    };
    const Case cases[] = {
        {"X11 session", {":0", "", "x11"}, true, BackendKind::X11},
        {"Wayland session with XWayland", {":0", "wayland-0", "wayland"}, true, BackendKind::Wayland},
        {"Wayland session, compositor without it", {":0", "wayland-0", "wayland"}, false, BackendKind::Uinput},
        {"Wayland session type alone", {"", "", "wayland"}, false, BackendKind::Uinput},
        {"Wayland socket without session type", {":1", "wayland-0", ""}, true, BackendKind::Wayland},
        {"Wayland socket without session type, without it", {":1", "wayland-0", ""}, false, BackendKind::Uinput},
        {"nested Wayland compositor in an X11 session", {":0", "wayland-1", "x11"}, true, BackendKind::X11},
        {"startx from a console", {":0", "", "tty"}, true, BackendKind::X11},
        {"display without session type (ssh -X, Xvfb)", {"localhost:10.0", "", ""}, true, BackendKind::X11},
        {"text console", {"", "", "tty"}, true, BackendKind::Uinput},
        {"nothing known", {"", "", ""}, true, BackendKind::Uinput},
        {"X11 session type but no display", {"", "", "x11"}, true, BackendKind::Uinput},
    };
    for (const Case& c : cases) {
        bool asked = false;
        const BackendKind got = ChooseBackend(c.env, [&] {
            asked = true;
            return c.offers;
        });
        EXPECT_EQ(got, c.expected) << c.what;
        // Only a Wayland session may cost a connection to a compositor.
        if (c.expected == BackendKind::X11) {
            EXPECT_FALSE(asked) << c.what;
        }
    }
}

} // namespace
} // namespace keyboard
