// SPDX-License-Identifier: MIT
#include "platform/keyboard/xkb/ScanTable.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "platform/keyboard/Cp1252.h"
#include "platform/keyboard/xkb/KeyCodes.h"
#include "platform/keyboard/xkb/Keymap.h"
#include "platform/keyboard/xkb/Owners.h"

namespace keyboard {
namespace {

constexpr unsigned kShiftBit = 0x1;
constexpr unsigned kCtrlBit = 0x2;
constexpr unsigned kAltBit = 0x4;

// The real modifier bits that decide a key's level, as this keymap maps them.
struct ModMasks {
    xkb_mod_mask_t shift = 0;
    xkb_mod_mask_t ctrl = 0;
    xkb_mod_mask_t alt = 0;
    xkb_mod_mask_t levelThree = 0;
};

// The level masks of key types are real modifiers; LevelThree is virtual and
// usually lives on Mod5, but the keymap says where. A state resolves it.
xkb_mod_mask_t LevelThreeMask(xkb_keymap* keymap) {
    xkb_mod_mask_t real = 0;
    for (const char* name :
         {XKB_MOD_NAME_SHIFT, XKB_MOD_NAME_CAPS, XKB_MOD_NAME_CTRL, "Mod1", "Mod2", "Mod3", "Mod4", "Mod5"})
        real |= ModifierMask(keymap, name);

    const xkb_mod_mask_t virt = ModifierMask(keymap, "LevelThree");
    xkb_mod_mask_t mapped = 0;
    if (virt != 0) {
        if (const XkbState state(xkb_state_new(keymap)); state) {
            xkb_state_update_mask(state.get(), virt, 0, 0, 0, 0, 0);
            mapped = xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_EFFECTIVE) & real;
        }
    }
    return mapped != 0 ? mapped : ModifierMask(keymap, "Mod5");
}

ModMasks ReadModMasks(xkb_keymap* keymap) {
    ModMasks m;
    m.shift = ModifierMask(keymap, XKB_MOD_NAME_SHIFT);
    m.ctrl = ModifierMask(keymap, XKB_MOD_NAME_CTRL);
    m.alt = ModifierMask(keymap, XKB_MOD_NAME_ALT);
    m.levelThree = LevelThreeMask(keymap);
    return m;
}

struct Reach {
    int rank;       // lower is easier to type
    unsigned state; // shift state of the key-scan result
};

// A mask that needs Lock, NumLock or any modifier beyond Shift, Ctrl, Alt and
// AltGr cannot be described by the shift state: pressing only the reported
// modifiers would type another character. Such masks are left out.
std::optional<Reach> ReachOf(xkb_mod_mask_t mask, const ModMasks& m) {
    if ((mask & ~(m.shift | m.ctrl | m.alt | m.levelThree)) != 0) return std::nullopt;
    unsigned state = 0;
    if (mask & m.shift) state |= kShiftBit;
    if (mask & m.ctrl) state |= kCtrlBit;
    if (mask & m.alt) state |= kAltBit;
    if (mask & m.levelThree) state |= kCtrlBit | kAltBit;
    // Fewest modifier keys first; AltGr is one key although it reads as Ctrl+Alt.
    // Among as many keys, Shift before Ctrl before Alt before AltGr.
    return Reach{std::popcount(mask) * 8 + static_cast<int>(state), state};
}

std::optional<Reach> EasiestReach(xkb_keymap* keymap, xkb_state* probe, xkb_keycode_t kc, xkb_layout_index_t layout,
                                  xkb_level_index_t level, const ModMasks& m) {
    std::array<xkb_mod_mask_t, 16> masks{};
    const std::size_t n = xkb_keymap_key_get_mods_for_level(keymap, kc, layout, level, masks.data(), masks.size());
    std::optional<Reach> best;
    for (std::size_t i = 0; i < n; ++i) {
        // The list also holds masks of type entries that an earlier entry
        // overrides (a map entry for an unbound modifier, say): only a mask
        // that really lands on this level counts.
        xkb_state_update_mask(probe, masks[i], 0, 0, 0, 0, layout);
        if (xkb_state_key_get_level(probe, kc, layout) != level) continue;
        const std::optional<Reach> r = ReachOf(masks[i], m);
        if (r && (!best || r->rank < best->rank)) best = r;
    }
    return best;
}

// Layouts may name a character by its Unicode keysym (U20AC) rather than the
// legacy one (EuroSign); compare both in the legacy form.
xkb_keysym_t Canonical(xkb_keysym_t ks) {
    if ((ks & 0xFF000000u) == 0x01000000u) return xkb_utf32_to_keysym(ks & 0x00FFFFFFu);
    return ks;
}

struct Wanted {
    xkb_keysym_t keysym;
    unsigned char byte;
    bool withCtrl;
    bool operator<(const Wanted& o) const { return keysym < o.keysym; }
};

std::vector<Wanted> WantedKeysyms() {
    std::vector<Wanted> wanted;
    wanted.reserve(256);
    for (unsigned b = 0; b < 256; ++b) {
        const KeyTarget t = Cp1252Target(static_cast<unsigned char>(b));
        if (t.keysym != XKB_KEY_NoSymbol) wanted.push_back({t.keysym, static_cast<unsigned char>(b), t.withCtrl});
    }
    std::sort(wanted.begin(), wanted.end());
    return wanted;
}

} // namespace

ScanTable ScanTable::Build(xkb_keymap* keymap, xkb_layout_index_t layout) {
    static const std::vector<Wanted> wanted = WantedKeysyms();

    ScanTable table;
    table.scans_.fill(keys::kNoKey);
    std::array<int, 256> bestRank;
    bestRank.fill(INT_MAX);

    const ModMasks mods = ReadModMasks(keymap);
    const XkbState probe(xkb_state_new(keymap));
    if (!probe) return table;
    // Higher XKB codes exist only for evdev keys that X cannot send, and the
    // key-scan result has one byte for the code.
    const xkb_keycode_t first = std::max<xkb_keycode_t>(xkb_keymap_min_keycode(keymap), kMinKeyCode);
    const xkb_keycode_t last = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap), kMaxKeyCode);

    // Ascending keycodes and a strict "better than" keep the lowest keycode
    // among equally easy keys.
    for (xkb_keycode_t kc = first; kc <= last; ++kc) {
        const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, kc, layout);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            const xkb_keysym_t* syms = nullptr;
            if (xkb_keymap_key_get_syms_by_level(keymap, kc, layout, level, &syms) != 1) continue;
            const xkb_keysym_t ks = Canonical(syms[0]);

            if (ks == XKB_KEY_Shift_L && level == 0 && table.shiftKey_ == 0)
                table.shiftKey_ = static_cast<keys::Key>(kc);

            const auto [lo, hi] = std::equal_range(wanted.begin(), wanted.end(), Wanted{ks, 0, false});
            if (lo == hi) continue;
            const std::optional<Reach> reach = EasiestReach(keymap, probe.get(), kc, layout, level, mods);
            if (!reach) continue;

            for (auto it = lo; it != hi; ++it) {
                if (reach->rank >= bestRank[it->byte]) continue;
                bestRank[it->byte] = reach->rank;
                const unsigned state = reach->state | (it->withCtrl ? kCtrlBit : 0u);
                table.scans_[it->byte] = static_cast<keys::KeyScan>((state << 8) | kc);
            }
        }
    }
    return table;
}

} // namespace keyboard
