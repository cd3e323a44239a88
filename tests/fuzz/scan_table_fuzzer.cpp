// SPDX-License-Identifier: MIT
// The key-scan table of keymaps generated from the input: keys with levels of
// the standard key types, characters, control keys and modifiers in odd
// places, key codes beyond what X can send, AltGr bound or not. The table is
// checked by typing with xkbcommon itself:
//   - a byte with a key is typed by that key with the modifiers its shift
//     state names (Ctrl+Alt may be AltGr), Ctrl left out for the control
//     bytes that get it;
//   - a byte that some key types with Shift, Ctrl, Alt or AltGr alone or
//     together has a key;
//   - a byte typed by some key with no modifier gets no modifier, and one
//     typed with Shift alone gets at most Shift.
#include <fuzzer/FuzzedDataProvider.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/keyboard/Cp1252.h"
#include "platform/keyboard/xkb/ScanTable.h"

namespace {

constexpr const char* kSymbols[] = {
    "a",          "b",
    "c",          "z",
    "A",          "B",
    "Z",          "0",
    "1",          "5",
    "9",          "space",
    "exclam",     "at",
    "numbersign", "dollar",
    "EuroSign",   "U20AC",
    "adiaeresis", "Adiaeresis",
    "ssharp",     "eacute",
    "udiaeresis", "section",
    "degree",     "plus",
    "minus",      "equal",
    "question",   "quotedbl",
    "Return",     "Tab",
    "Escape",     "BackSpace",
    "Linefeed",   "Shift_L",
    "Shift_R",    "ISO_Level3_Shift",
    "Control_L",  "Alt_L",
    "Caps_Lock",  "Num_Lock",
    "dead_acute", "NoSymbol",
    "KP_1",       "KP_Enter",
    "F1",         "yen",
    "mu",         "oe",
    "OE",         "Scaron",
    "U0161",      "endash",
    "trademark",
};
constexpr const char* kTypes[] = {
    "ONE_LEVEL",
    "TWO_LEVEL",
    "ALPHABETIC",
    "KEYPAD",
    "FOUR_LEVEL",
    "FOUR_LEVEL_ALPHABETIC",
    "FOUR_LEVEL_SEMIALPHABETIC",
    "FOUR_LEVEL_KEYPAD",
    "PC_CONTROL_LEVEL2",
    "PC_ALT_LEVEL2",
    "EIGHT_LEVEL",
    "CTRL+ALT",
};
constexpr int kLevels[] = {1, 2, 2, 2, 4, 4, 4, 4, 2, 2, 8, 5};
constexpr const char* kModMaps[] = {"Shift", "Lock", "Control", "Mod1", "Mod2", "Mod3", "Mod4", "Mod5"};

std::string Keymap(FuzzedDataProvider& in) {
    std::string codes, symbols;
    std::map<unsigned, bool> used;
    const int keys = in.ConsumeIntegralInRange(1, 24);
    for (int k = 0; k < keys; ++k) {
        const unsigned code = in.ConsumeIntegralInRange(8u, 300u);
        if (used[code]) continue;
        used[code] = true;
        const std::string name = "<K" + std::to_string(code) + ">";
        codes += "    " + name + " = " + std::to_string(code) + ";\n";
        const std::size_t type = in.ConsumeIntegralInRange<std::size_t>(0, std::size(kTypes) - 1);
        symbols += "    key " + name + " { type[Group1] = \"" + kTypes[type] + "\", symbols[Group1] = [ ";
        for (int level = 0; level < kLevels[type]; ++level) {
            if (level > 0) symbols += ", ";
            symbols += kSymbols[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kSymbols) - 1)];
        }
        symbols += " ] };\n";
        if (in.ConsumeBool())
            symbols += "    modifier_map " +
                       std::string(kModMaps[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kModMaps) - 1)]) +
                       " { " + name + " };\n";
    }
    return "xkb_keymap {\n"
           "  xkb_keycodes \"fuzz\" {\n    minimum = 8;\n    maximum = 300;\n" +
           codes +
           "  };\n"
           "  xkb_types \"fuzz\" { include \"complete\" };\n"
           "  xkb_compat \"fuzz\" { include \"complete\" };\n"
           "  xkb_symbols \"fuzz\" {\n" +
           symbols +
           "  };\n"
           "};\n";
}

xkb_mod_mask_t Bit(xkb_keymap* keymap, const char* name) {
    const xkb_mod_index_t i = xkb_keymap_mod_get_index(keymap, name);
    return i == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t{1} << i;
}

xkb_keysym_t Canonical(xkb_keysym_t ks) {
    return (ks & 0xFF000000u) == 0x01000000u ? xkb_utf32_to_keysym(ks & 0x00FFFFFFu) : ks;
}

struct Typist {
    xkb_keymap* keymap;
    std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state{nullptr, &xkb_state_unref};

    explicit Typist(xkb_keymap* k) : keymap(k), state(xkb_state_new(k), &xkb_state_unref) {}

    // The one keysym of the level that `code` gives with these modifiers
    // held (no Caps Lock transformation: the table describes levels).
    xkb_keysym_t Type(xkb_keycode_t code, xkb_mod_mask_t mods) {
        xkb_state_update_mask(state.get(), mods, 0, 0, 0, 0, 0);
        const xkb_keysym_t* syms = nullptr;
        return xkb_state_key_get_syms(state.get(), code, &syms) == 1 ? Canonical(syms[0]) : XKB_KEY_NoSymbol;
    }

    // The real modifiers that AltGr sets: those a key with ISO_Level3_Shift
    // turns on when pressed; Mod5 when no key binds it.
    xkb_mod_mask_t AltGr() {
        for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
            std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> s(xkb_state_new(keymap), &xkb_state_unref);
            if (xkb_state_key_get_one_sym(s.get(), code) != XKB_KEY_ISO_Level3_Shift) continue;
            xkb_state_update_key(s.get(), code, XKB_KEY_DOWN);
            const xkb_mod_mask_t mods = xkb_state_serialize_mods(s.get(), XKB_STATE_MODS_EFFECTIVE);
            if (mods != 0) return mods;
        }
        return Bit(keymap, "Mod5");
    }
};

[[noreturn]] void Fail(const char* what, unsigned byte, int scan, const std::string& keymap) {
    std::fprintf(stderr, "%s: byte 0x%02X, key-scan result %d (0x%04X)\n%s", what, byte, scan, scan & 0xFFFF,
                 keymap.c_str());
    std::abort();
}

xkb_context* Context() {
    // Default include paths: the standard types and compat come from the
    // system's keyboard data, as for every real keymap.
    static xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    return context;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string text = Keymap(in);
    std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
        xkb_keymap_new_from_string(Context(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS),
        &xkb_keymap_unref);
    if (!keymap) return 0;

    const keyboard::ScanTable table = keyboard::ScanTable::Build(keymap.get(), 0);
    Typist typist(keymap.get());
    const xkb_mod_mask_t shift = Bit(keymap.get(), XKB_MOD_NAME_SHIFT);
    const xkb_mod_mask_t ctrl = Bit(keymap.get(), XKB_MOD_NAME_CTRL);
    const xkb_mod_mask_t alt = Bit(keymap.get(), XKB_MOD_NAME_ALT);
    const xkb_mod_mask_t altGr = typist.AltGr();
    // AltGr bound to Shift, Caps Lock, Ctrl or Alt itself: a shift state
    // cannot tell the two apart, and no real layout does it.
    if (altGr & (shift | ctrl | alt | Bit(keymap.get(), XKB_MOD_NAME_CAPS))) return 0;

    // Every combination of the four modifiers a key-scan result can describe,
    // with the shift state it is described by.
    struct Hold {
        xkb_mod_mask_t mods;
        unsigned state;
    };
    std::vector<Hold> holds;
    for (unsigned pick = 0; pick < 16; ++pick) {
        Hold h{0, 0};
        if (pick & 1) h.mods |= shift, h.state |= 1;
        if (pick & 2) h.mods |= ctrl, h.state |= 2;
        if (pick & 4) h.mods |= alt, h.state |= 4;
        if (pick & 8) h.mods |= altGr, h.state |= 6;
        holds.push_back(h);
    }

    // What the keys type under each hold (X key codes only); index 0 holds
    // nothing, index 1 Shift alone.
    const xkb_keycode_t first = std::max<xkb_keycode_t>(xkb_keymap_min_keycode(keymap.get()), 8);
    const xkb_keycode_t last = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap.get()), 255);
    std::map<xkb_keysym_t, std::array<bool, 16>> reachable;
    for (xkb_keycode_t code = first; code <= last; ++code)
        for (std::size_t h = 0; h < holds.size(); ++h) {
            const xkb_keysym_t ks = typist.Type(code, holds[h].mods);
            if (ks != XKB_KEY_NoSymbol) reachable[ks][h] = true;
        }

    for (unsigned byte = 0; byte < 256; ++byte) {
        const keyboard::KeyTarget target = keyboard::Cp1252Target(static_cast<unsigned char>(byte));
        const keys::KeyScan scan = table[static_cast<unsigned char>(byte)];
        const xkb_keysym_t want = Canonical(target.keysym);
        if (target.keysym == XKB_KEY_NoSymbol) {
            if (scan != keys::kNoKey) Fail("a byte without a keysym has a key", byte, scan, text);
            continue;
        }
        const auto seen = reachable.find(want);
        if (scan == keys::kNoKey) {
            if (seen != reachable.end()) Fail("a byte some key types has no key", byte, scan, text);
            continue;
        }
        const auto code = static_cast<xkb_keycode_t>(scan & 0xFF);
        unsigned state = static_cast<unsigned>(scan >> 8) & 0xFF;
        if (code < 8 || state > 7) Fail("malformed key-scan result", byte, scan, text);
        if (target.withCtrl) {
            if (!(state & 2)) Fail("a control byte without Ctrl", byte, scan, text);
        }
        bool typed = false;
        for (const Hold& h : holds) {
            const unsigned described = target.withCtrl ? (h.state | 2) : h.state;
            if (described == state && typist.Type(code, h.mods) == want) typed = true;
        }
        if (!typed) Fail("the key and modifiers do not type the byte", byte, scan, text);

        // Prefer no modifier, then Shift alone.
        const unsigned own = target.withCtrl ? (state & ~2u) : state;
        if (seen != reachable.end() && seen->second[0] && own != 0)
            Fail("a modifier for a byte typed without one", byte, scan, text);
        if (seen != reachable.end() && !seen->second[0] && seen->second[1] && own != 1)
            Fail("more than Shift for a byte typed with Shift alone", byte, scan, text);
    }
    return 0;
}
