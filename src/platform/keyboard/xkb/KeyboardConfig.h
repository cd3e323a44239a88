// SPDX-License-Identifier: MIT
// The keyboard layout the system is configured for. A uinput keyboard sends key
// codes, and the desktop or console turns them into characters with this
// layout, so the lookup must use the same one; a Wayland seat without a
// typing layout falls back to it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace keyboard {

struct KeyboardConfig {
    std::string model;
    std::string layout;
    std::string variant;
    std::string options;
    bool operator==(const KeyboardConfig&) const = default;
};

inline constexpr const char* kDefaultModel = "pc105";
inline constexpr const char* kDefaultLayout = "us";

// XKBMODEL, XKBLAYOUT, XKBVARIANT and XKBOPTIONS from a file of shell
// assignments (/etc/default/keyboard, /etc/vconsole.conf), with the shell's
// quoting and comments. Fields the text does not set stay empty; lists are
// kept whole.
KeyboardConfig ParseShellKeyboardConfig(std::string_view text);

// The Xkb options of an X server configuration (00-keyboard.conf).
KeyboardConfig ParseXorgKeyboardConfig(std::string_view text);

// The first layout of a list and the variant that belongs to it, and the
// defaults for an empty model or layout.
KeyboardConfig Normalize(const KeyboardConfig& raw);

// Reads the configuration below etcDir: default/keyboard, then vconsole.conf,
// then X11/xorg.conf.d/00-keyboard.conf; the first that names a layout wins.
// Missing or unreadable files are passed over. The result is normalised.
KeyboardConfig ReadKeyboardConfig(const std::filesystem::path& etcDir = "/etc");

// XKB_DEFAULT_MODEL, _LAYOUT, _VARIANT and _OPTIONS, as labwc sets them for
// its keyboards, normalised; nothing unless XKB_DEFAULT_LAYOUT is set and not
// empty.
std::optional<KeyboardConfig> EnvironmentKeyboardConfig();

} // namespace keyboard
