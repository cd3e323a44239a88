// SPDX-License-Identifier: MIT
// Key events as keysyms: what the portal sends. The compositor finds the key
// for a keysym in the session's layout itself, so each event is named by the
// keysym its key gives in the keymap the lookup used, at the level that the
// Shift events before it chose.
#pragma once

#include <cstdint>
#include <map>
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

    // Appends the keysyms of the events to `out`. A key that gives no keysym
    // sends nothing; a release sends the keysym its press sent.
    void translate(std::span<const keys::KeyEvent> events, std::vector<KeysymEvent>& out);
    // The releases of every key still down, Shift last.
    void releaseAll(std::vector<KeysymEvent>& out);

private:
    XkbState state_;
    xkb_keycode_t shiftKey_ = 0;
    std::map<keys::Key, std::uint32_t> down_; // key -> keysym sent at its press
};

} // namespace keyboard
