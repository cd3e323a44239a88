#include "platform/keyboard/wayland/VirtualKeyboard.h"

#include <linux/input-event-codes.h>

#include <cstdio>
#include <cstdlib>

namespace keyboard {
namespace {

using keys::KeyboardError;

// XKB key codes are evdev codes shifted by 8; the tables give XKB codes.
constexpr keys::Key kEvdevOffset = 8;
// A keymap without Shift_L: evdev's left Shift, which every keymap for evdev
// devices maps to Shift.
constexpr keys::Key kFallbackShift = KEY_LEFTSHIFT + kEvdevOffset;

struct ContextUnref {
    void operator()(xkb_context* c) const { xkb_context_unref(c); }
};

} // namespace

std::optional<CompiledKeymap> CompileKeymapText(std::string_view text) {
    // The compositor sends a NUL-terminated text; whatever follows the NUL is not keymap.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    // The text is complete: no include path or environment default takes part.
    const std::unique_ptr<xkb_context, ContextUnref> context(xkb_context_new(
        static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
    if (!context) return std::nullopt;
    const std::string copy(text);
    xkb_keymap* raw =
        xkb_keymap_new_from_string(context.get(), copy.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!raw) return std::nullopt;
    std::shared_ptr<xkb_keymap> keymap(raw, &xkb_keymap_unref);
    char* rendered = xkb_keymap_get_as_string(raw, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!rendered) return std::nullopt;
    CompiledKeymap out{std::move(keymap), rendered};
    std::free(rendered);
    return out;
}

bool IsTypingLayout(xkb_keymap* keymap) {
    if (!keymap) return false;
    for (xkb_layout_index_t layout = 0; layout < xkb_keymap_num_layouts(keymap); ++layout) {
        const ScanTable table = ScanTable::Build(keymap, layout);
        const auto typable = [&](unsigned char ch) {
            const keys::KeyScan scan = table[ch];
            return scan != keys::kNoKey && (scan >> 8) <= 1;
        };
        bool all = true;
        for (unsigned char ch = '0'; all && ch <= '9'; ++ch) all = typable(ch);
        for (unsigned char ch = 'a'; all && ch <= 'z'; ++ch)
            all = typable(ch) && typable(static_cast<unsigned char>(ch - 'a' + 'A'));
        if (all) return true;
    }
    return false;
}

StartKeymap ChooseStartKeymap(const std::optional<std::string>& seat, const std::optional<std::string>& newKeyboard,
                              const std::function<std::optional<CompiledKeymap>()>& system) {
    const auto typing = [](const std::optional<std::string>& text) -> std::optional<CompiledKeymap> {
        if (!text) return std::nullopt;
        std::optional<CompiledKeymap> compiled = CompileKeymapText(*text);
        if (!compiled || !IsTypingLayout(compiled->keymap.get())) return std::nullopt;
        return compiled;
    };
    if (auto k = typing(seat)) return {std::move(k), StartKeymap::Source::Seat};
    if (auto k = typing(newKeyboard)) return {std::move(k), StartKeymap::Source::NewKeyboard};
    return {system(), StartKeymap::Source::System};
}

VirtualKeyboard::VirtualKeyboard(VirtualKeyboardRequests& requests, CompiledKeymap keymap, xkb_layout_index_t group)
    : requests_(requests), group_(group) {
    if (!keymap.keymap || xkb_keymap_num_layouts(keymap.keymap.get()) == 0)
        throw KeyboardError(KeyboardError::Kind::NoKeymap, "the keymap has no layout");
    adopt(std::move(keymap));
    // A modifiers request that changes nothing is not passed on, and the
    // keyboard stays no one's: a seat with no other keyboard would have no
    // keymap for clients that start before the first key.
    takeSeat();
}

VirtualKeyboard::~VirtualKeyboard() {
    releaseAll();
}

void VirtualKeyboard::adopt(CompiledKeymap keymap) {
    keymap_ = std::move(keymap);
    const xkb_mod_index_t shift = xkb_keymap_mod_get_index(keymap_.keymap.get(), XKB_MOD_NAME_SHIFT);
    shiftMask_ = shift == XKB_MOD_INVALID || shift >= 32 ? 0 : xkb_mod_mask_t{1} << shift;
    tables_.assign(xkb_keymap_num_layouts(keymap_.keymap.get()), std::nullopt);
    requests_.keymap(keymap_.text);
    requests_.modifiers(0, 0, 0, group_);
    tellModifiers_ = false;
}

bool VirtualKeyboard::followKeymap(std::string_view text) {
    std::optional<CompiledKeymap> compiled = CompileKeymapText(text);
    if (!compiled || xkb_keymap_num_layouts(compiled->keymap.get()) == 0) {
        std::fputs("quilbe: the compositor announced a keymap that does not compile; keeping the last one\n", stderr);
        return false;
    }
    if (compiled->text == keymap_.text) return false;
    if (!IsTypingLayout(compiled->keymap.get())) {
        std::fputs("quilbe: keyboard: the seat's keymap now is another program's, which cannot type digits and "
                   "letters; keeping the last layout\n",
                   stderr);
        return false;
    }
    // Keys read with the old keymap must not be released with the new one.
    releaseAll();
    adopt(std::move(*compiled));
    return true;
}

void VirtualKeyboard::followGroup(xkb_layout_index_t group) {
    if (group == group_) return;
    group_ = group;
    tellModifiers_ = true;
}

const ScanTable& VirtualKeyboard::table() {
    const xkb_layout_index_t layout = group_ < tables_.size() ? group_ : 0;
    std::optional<ScanTable>& slot = tables_[layout];
    if (!slot) slot = ScanTable::Build(keymap_.keymap.get(), layout);
    return *slot;
}

keys::KeyScan VirtualKeyboard::keyScan(unsigned char ch) {
    return table()[ch];
}

void VirtualKeyboard::press(keys::Key xkbCode, bool down) {
    requests_.key(xkbCode - kEvdevOffset, down);
    down_.set(xkbCode, down);
}

void VirtualKeyboard::takeSeat() {
    // The seat takes the keyboard whose modifiers change: a state apart from
    // the real one (Shift flipped, no key down meanwhile), then the real one.
    const xkb_mod_mask_t depressed = shiftDown_ != 0 ? shiftMask_ : 0;
    const xkb_mod_mask_t flip = shiftMask_ != 0 ? shiftMask_ : 1;
    requests_.modifiers(depressed ^ flip, 0, 0, group_);
    requests_.modifiers(depressed, 0, 0, group_);
    reclaim_ = false;
    tellModifiers_ = false;
}

void VirtualKeyboard::send(std::span<const keys::KeyEvent> events) {
    bool asked = false;
    if (reclaim_) {
        takeSeat();
        asked = true;
    } else if (tellModifiers_) {
        requests_.modifiers(shiftDown_ != 0 ? shiftMask_ : 0, 0, 0, group_);
        tellModifiers_ = false;
        asked = true;
    }
    for (const keys::KeyEvent& e : events) {
        const bool pressing = e.dir == keys::KeyDir::Press;
        keys::Key code = e.key;
        if (code == keys::kShift) {
            // Release the Shift that went down, even if the keymap moved it since.
            code = !pressing && shiftDown_ != 0 ? shiftDown_
                                                : (table().shiftKey() != 0 ? table().shiftKey() : kFallbackShift);
        }
        if (code < kEvdevOffset || code >= down_.size() || down_.test(code) == pressing) continue;
        press(code, pressing);
        if (e.key == keys::kShift) {
            shiftDown_ = pressing ? code : 0;
            // Clients take modifiers from this request, not from the key.
            requests_.modifiers(pressing ? shiftMask_ : 0, 0, 0, group_);
        }
        asked = true;
    }
    if (asked) requests_.flush();
}

void VirtualKeyboard::releaseAll() noexcept {
    try {
        for (std::size_t code = 0; code < down_.size(); ++code)
            if (down_.test(code)) press(static_cast<keys::Key>(code), false);
        if (shiftDown_ != 0) {
            shiftDown_ = 0;
            requests_.modifiers(0, 0, 0, group_);
        }
    } catch (...) {
        // The connection is gone; so are the keys, with the virtual keyboard.
    }
}

} // namespace keyboard
