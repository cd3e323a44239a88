// SPDX-License-Identifier: MIT
// Compiling XKB keymaps, the one way every backend does it: from the names of
// a keyboard configuration, or from a complete keymap text.
#pragma once

#include <string>
#include <string_view>

#include <xkbcommon/xkbcommon.h>

#include "platform/keyboard/xkb/KeyboardConfig.h"
#include "platform/keyboard/xkb/Owners.h"

namespace keyboard {

// A context for keymaps that come whole (from a server, or as text): no
// include path or environment default may take part. Null when out of memory.
XkbContext SelfContainedContext();

// The keymap that config names (rules "evdev"). Only these names count:
// XKB_DEFAULT_* must not fill in another layout. Null when it does not compile.
XkbKeymap CompileKeymap(const KeyboardConfig& config);

// The keymap of a text (format v1), which ends at its first NUL. Null when it
// does not compile.
XkbKeymap CompileKeymap(std::string_view text);

// libxkbcommon's own rendering of the keymap; empty when it cannot give one.
std::string KeymapAsText(xkb_keymap* keymap);

// The mask of a named modifier; 0 when the keymap has no such modifier.
xkb_mod_mask_t ModifierMask(xkb_keymap* keymap, const char* name);

} // namespace keyboard
