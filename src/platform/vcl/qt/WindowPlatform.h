// SPDX-License-Identifier: MIT
// Which of Qt's platforms the window asks for. On a Wayland desktop it goes
// through XWayland where there is one, since a native Wayland window can
// neither keep itself above others nor choose its place; Qt falls back to
// the next in the list by itself when a platform cannot connect.
#pragma once

#include <string>

namespace vcl::qt {

// The value for QT_QPA_PLATFORM; empty to leave Qt's own choice (and a
// user's explicit one) alone.
inline std::string WindowPlatform(bool userChose, const std::string& display, const std::string& waylandDisplay) {
    if (userChose || waylandDisplay.empty()) return {};
    return display.empty() ? "wayland;xcb" : "xcb;wayland";
}

} // namespace vcl::qt
