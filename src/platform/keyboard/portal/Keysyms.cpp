// SPDX-License-Identifier: MIT
#include "platform/keyboard/portal/Keysyms.h"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>

namespace keyboard {

KeysymStream::KeysymStream(xkb_keymap* keymap, xkb_layout_index_t group, keys::Key shiftKey)
    : state_(keymap ? xkb_state_new(keymap) : nullptr), shiftKey_(shiftKey) {
    // The last argument is the locked layout; the state starts in that group with no modifier
    // down, so lookups give the unshifted level until a Shift press arrives.
    if (state_) xkb_state_update_mask(state_.get(), 0, 0, 0, 0, 0, group);
}

void KeysymStream::translate(std::span<const keys::KeyEvent> events, std::vector<KeysymEvent>& out) {
    for (const keys::KeyEvent& e : events) {
        const bool press = e.dir == keys::KeyDir::Press;
        if (e.key == keys::kShift) {
            // The compositor shifts a keysym of the Shift level itself; a
            // Shift of ours would be two calls more per character.
            if (state_ && shiftKey_) xkb_state_update_key(state_.get(), shiftKey_, press ? XKB_KEY_DOWN : XKB_KEY_UP);
            continue;
        }
        const auto it = std::find_if(down_.begin(), down_.end(), [&](const Down& d) { return d.key == e.key; });
        if (!press) {
            // A release without a recorded press is dropped, as when the press gave no keysym and
            // so sent nothing.
            if (it == down_.end()) continue;
            // The recorded keysym is used, not a new lookup: if Shift went up first, the key
            // pressed as A would now read as a, and A would stay down.
            out.push_back({it->keysym, false});
            down_.erase(it);
            continue;
        }
        // Without a keymap there is no state, and every press ends here unsent.
        const xkb_keysym_t sym = state_ ? xkb_state_key_get_one_sym(state_.get(), e.key) : XKB_KEY_NoSymbol;
        if (sym == XKB_KEY_NoSymbol) continue;
        if (it == down_.end())
            down_.push_back({e.key, sym});
        else
            it->keysym = sym;
        out.push_back({sym, true});
    }
}

void KeysymStream::releaseAll(std::vector<KeysymEvent>& out) {
    for (const Down& d : down_) out.push_back({d.keysym, false});
    down_.clear();
    // The state's Shift goes up too, so that a later translate starts at the unshifted level
    // again.
    if (state_ && shiftKey_) xkb_state_update_key(state_.get(), shiftKey_, XKB_KEY_UP);
}

} // namespace keyboard
