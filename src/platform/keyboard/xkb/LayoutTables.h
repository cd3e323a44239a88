// SPDX-License-Identifier: MIT
// The key-scan tables of a keymap's layouts, each built when first asked for,
// and the key that Shift went down with. A backend tells which keymap and
// layout are in force; Shift is released with the key that went down even
// when the keymap has moved Shift since.
#pragma once

#include <optional>
#include <vector>

#include <xkbcommon/xkbcommon.h>

#include "keys/KeyEvents.h"
#include "platform/keyboard/xkb/Owners.h"
#include "platform/keyboard/xkb/ScanTable.h"

namespace keyboard {

class LayoutTables {
public:
    // fallbackShift: the key for Shift where the keymap has no Shift_L (0: none).
    explicit LayoutTables(keys::Key fallbackShift = 0) : fallbackShift_(fallbackShift) {}

    // Holds a reference of its own; the tables of the previous keymap go.
    void useKeymap(xkb_keymap* keymap);
    // A layout the keymap lacks counts as its first, and as itself again
    // under a keymap that has it.
    void useLayout(xkb_layout_index_t layout) { layout_ = layout; }

    // The table of the layout in force; a keymap must have been given.
    const ScanTable& table();
    keys::KeyScan operator[](unsigned char ch) { return table()[ch]; }

    // The key for an event of keys::kShift: a release takes the key that went
    // down, anything else the Shift of the layout in force.
    keys::Key shiftFor(keys::KeyDir dir);
    // Notes the key that went down for Shift, or that none is down now.
    void shiftWent(keys::KeyDir dir, keys::Key key);
    keys::Key shiftDown() const { return shiftDown_; }

private:
    XkbKeymap keymap_;
    std::vector<std::optional<ScanTable>> tables_;
    xkb_layout_index_t layout_ = 0; // as asked for, even beyond the keymap's
    keys::Key fallbackShift_;
    keys::Key shiftDown_ = 0;
};

} // namespace keyboard
