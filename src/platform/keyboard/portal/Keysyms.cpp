// SPDX-License-Identifier: MIT
#include "platform/keyboard/portal/Keysyms.h"

#include <xkbcommon/xkbcommon-keysyms.h>

namespace keyboard {

KeysymStream::KeysymStream(xkb_keymap* keymap, xkb_layout_index_t group, keys::Key shiftKey)
    : state_(keymap ? xkb_state_new(keymap) : nullptr), shiftKey_(shiftKey) {
    if (state_) xkb_state_update_mask(state_.get(), 0, 0, 0, 0, 0, group);
}

void KeysymStream::translate(std::span<const keys::KeyEvent> events, std::vector<KeysymEvent>& out) {
    for (const keys::KeyEvent& e : events) {
        const bool press = e.dir == keys::KeyDir::Press;
        if (e.key == keys::kShift) {
            // Released whether or not it is down, as on the other backends.
            if (press)
                down_[e.key] = XKB_KEY_Shift_L;
            else
                down_.erase(e.key);
            if (state_ && shiftKey_) xkb_state_update_key(state_.get(), shiftKey_, press ? XKB_KEY_DOWN : XKB_KEY_UP);
            out.push_back({XKB_KEY_Shift_L, press});
            continue;
        }
        if (!press) {
            const auto it = down_.find(e.key);
            if (it == down_.end()) continue;
            out.push_back({it->second, false});
            down_.erase(it);
            continue;
        }
        const xkb_keysym_t sym = state_ ? xkb_state_key_get_one_sym(state_.get(), e.key) : XKB_KEY_NoSymbol;
        if (sym == XKB_KEY_NoSymbol) continue;
        down_[e.key] = sym;
        out.push_back({sym, true});
    }
}

void KeysymStream::releaseAll(std::vector<KeysymEvent>& out) {
    bool shift = false;
    for (const auto& [key, sym] : down_) {
        if (key == keys::kShift)
            shift = true;
        else
            out.push_back({sym, false});
    }
    if (shift) out.push_back({XKB_KEY_Shift_L, false});
    down_.clear();
    if (state_ && shiftKey_) xkb_state_update_key(state_.get(), shiftKey_, XKB_KEY_UP);
}

} // namespace keyboard
