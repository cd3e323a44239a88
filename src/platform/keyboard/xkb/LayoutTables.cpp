// SPDX-License-Identifier: MIT
// The per-layout key-scan tables of one keymap and the Shift that went down.
#include "platform/keyboard/xkb/LayoutTables.h"

#include <algorithm>

namespace keyboard {

void LayoutTables::useKeymap(xkb_keymap* keymap) {
    keymap_.reset(xkb_keymap_ref(keymap));
    // A keymap without layouts still answers, with no keys, from its first.
    tables_.assign(std::max<xkb_layout_index_t>(1, xkb_keymap_num_layouts(keymap)), std::nullopt);
}

const ScanTable& LayoutTables::table() {
    const xkb_layout_index_t layout = layout_ < tables_.size() ? layout_ : 0;
    std::optional<ScanTable>& slot = tables_[layout];
    if (!slot) slot = ScanTable::Build(keymap_.get(), layout);
    return *slot;
}

keys::Key LayoutTables::shiftFor(keys::KeyDir dir) {
    if (dir == keys::KeyDir::Release && shiftDown_ != 0) return shiftDown_;
    const keys::Key shift = table().shiftKey();
    return shift != 0 ? shift : fallbackShift_;
}

void LayoutTables::shiftWent(keys::KeyDir dir, keys::Key key) {
    shiftDown_ = dir == keys::KeyDir::Press ? key : 0;
}

} // namespace keyboard
