// SPDX-License-Identifier: MIT
// Key events as keysyms: what the portal sends. The compositor finds the key
// for a keysym in the session's layout itself, and presses the modifiers of
// its level itself too (Shift, measured on GNOME and KDE, us and de): each
// event is named by the keysym its key gives at the level that the Shift
// events before it chose, and Shift itself costs the portal no call.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <xkbcommon/xkbcommon.h>

#include "keys/KeyEvents.h"
#include "platform/keyboard/xkb/Owners.h"

namespace keyboard {

struct KeysymEvent {
    std::uint32_t keysym;
    bool pressed;
    bool operator==(const KeysymEvent&) const = default;
};

class KeysymStream {
public:
    // Key codes are XKB key codes of `keymap` (which must outlive the stream),
    // in layout `group`; `shiftKey` is the key that keys::kShift stands for.
    KeysymStream(xkb_keymap* keymap, xkb_layout_index_t group, keys::Key shiftKey);

    // Appends the keysyms of the events to `out`. Shift only chooses the
    // level; a key that gives no keysym sends nothing; a release sends the
    // keysym its press sent.
    void translate(std::span<const keys::KeyEvent> events, std::vector<KeysymEvent>& out);
    // The releases of every key still down.
    void releaseAll(std::vector<KeysymEvent>& out);

private:
    struct Down {
        keys::Key key;
        std::uint32_t keysym; // sent at its press
    };
    XkbState state_;
    xkb_keycode_t shiftKey_ = 0;
    // Rarely more than one: a flat list, no allocation per key.
    std::vector<Down> down_;
};

} // namespace keyboard
