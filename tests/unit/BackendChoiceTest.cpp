// Which backend types in which kind of session.
#include <gtest/gtest.h>

#include <string>

#include "platform/keyboard/Backend.h"

namespace keyboard {
namespace {

// Pins down which backend ChooseBackend picks for a table of session environments, and the names
// BackendName gives them.
TEST(ChooseBackend, BySessionKind) {
    struct Case {
        const char* what;
        SessionEnv env;
        BackendKind expected;
    };
    // X11 is expected where the first string, the display, is set and either the type is "x11" or
    // the second, the Wayland socket, is empty. So ":0" with "wayland-1" and "x11" stays X11,
    // while ":1" with "wayland-0" and no type goes to Uinput.
    const Case cases[] = {
        {"X11 session", {":0", "", "x11"}, BackendKind::X11},
        {"Wayland session with Xwayland", {":0", "wayland-0", "wayland"}, BackendKind::Uinput},
        {"Wayland session type alone", {"", "", "wayland"}, BackendKind::Uinput},
        {"Wayland socket without session type", {":1", "wayland-0", ""}, BackendKind::Uinput},
        {"nested Wayland compositor in an X11 session", {":0", "wayland-1", "x11"},
         BackendKind::X11},
        {"startx from a console", {":0", "", "tty"}, BackendKind::X11},
        {"display without session type (ssh -X, Xvfb)", {"localhost:10.0", "", ""},
         BackendKind::X11},
        {"text console", {"", "", "tty"}, BackendKind::Uinput},
        {"nothing known", {"", "", ""}, BackendKind::Uinput},
        {"X11 session type but no display", {"", "", "x11"}, BackendKind::Uinput},
    };
    for (const Case& c : cases) {
        // A mismatch prints the row's description and the remaining rows still run.
        EXPECT_EQ(ChooseBackend(c.env), c.expected) << c.what;
    }
}

TEST(ChooseBackend, NamesForTheLog) {
    EXPECT_STREQ(BackendName(BackendKind::X11), "XTest");
    EXPECT_STREQ(BackendName(BackendKind::Uinput), "uinput");
}

} // namespace
} // namespace keyboard
