// SPDX-License-Identifier: MIT
// Which Qt platform the window asks for on which desktop.
#include <gtest/gtest.h>

#include "platform/vcl/qt/WindowPlatform.h"

namespace {

// Checks the platform list meant for Qt against a table of desktops. Qt tries the names in order,
// so the second is the fallback; an empty X display is what puts wayland first.
TEST(WindowPlatform, XWaylandFirstOnWaylandAndTheUsersChoiceKept) {
    struct Case {
        const char* what;
        bool userChose;
        const char* display;
        const char* waylandDisplay;
        // Empty where no preference is given: without a Wayland display, or when the user chose.
        const char* expected;
    };
    const Case cases[] = {
        {"Wayland with XWayland", false, ":0", "wayland-0", "xcb;wayland"},
        {"Wayland without XWayland", false, "", "wayland-0", "wayland;xcb"},
        {"X11", false, ":0", "", ""},
        {"no display at all", false, "", "", ""},
        {"the user's own QT_QPA_PLATFORM", true, ":0", "wayland-0", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vcl::qt::WindowPlatform(c.userChose, c.display, c.waylandDisplay), c.expected) << c.what;
}

} // namespace
