// SPDX-License-Identifier: MIT
#include "platform/keyboard/wayland/VirtualKeyboard.h"

#include <utility>

#include "platform/keyboard/xkb/KeyCodes.h"
#include "platform/keyboard/xkb/Keymap.h"
#include "platform/log/Log.h"

namespace keyboard {

using keys::KeyboardError;

// Picks a keymap that can type, uploads it and turns key events into requests, keeping the
// compositor's view of keys, Shift and layout in step with its own. Keymap text is compiled and
// rendered again before use, and a keymap passes through adopt(), which sets the tables and
// uploads together. Layout switches and lost seats are only noted when they happen; send() settles
// them before its first key. down_ records which keys are held, so that repeats are dropped and
// releaseAll() knows what to lift.
std::optional<CompiledKeymap> CompileForUpload(std::string_view text) {
    XkbKeymap keymap = CompileKeymap(text);
    if (!keymap) return std::nullopt;
    std::string rendered = KeymapAsText(keymap.get());
    if (rendered.empty()) return std::nullopt;
    return CompiledKeymap{std::shared_ptr<xkb_keymap>(std::move(keymap)), std::move(rendered)};
}

bool IsTypingLayout(xkb_keymap* keymap) {
    if (!keymap) return false;
    // One layout has to pass alone: digits in the first and letters in the second are not enough.
    // A keymap without layouts skips the loop and fails.
    for (xkb_layout_index_t layout = 0; layout < xkb_keymap_num_layouts(keymap); ++layout) {
        const ScanTable table = ScanTable::Build(keymap, layout);
        const auto typable = [&](unsigned char ch) {
            const keys::KeyScan scan = table[ch];
            // The high byte holds the modifiers: 0x0126 gives 1, Shift alone, and passes; 0x0626
            // gives 6 and does not.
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
    // Missing text, text that does not compile and a keymap that cannot type all count as no
    // candidate.
    const auto typing = [](const std::optional<std::string>& text) -> std::optional<CompiledKeymap> {
        if (!text) return std::nullopt;
        std::optional<CompiledKeymap> compiled = CompileForUpload(*text);
        if (!compiled || !IsTypingLayout(compiled->keymap.get())) return std::nullopt;
        return compiled;
    };
    if (auto k = typing(seat)) return {std::move(k), StartKeymap::Source::Seat};
    if (auto k = typing(newKeyboard)) return {std::move(k), StartKeymap::Source::NewKeyboard};
    // Taken as it comes, without the typing test, and possibly empty, so the caller has to check
    // the keymap.
    return {system(), StartKeymap::Source::System};
}

VirtualKeyboard::VirtualKeyboard(VirtualKeyboardRequests& requests, CompiledKeymap keymap, xkb_layout_index_t group)
    : requests_(requests), group_(group), tables_(kEvdevLeftShift) {
    // Checked before adopt(), so an unusable keymap is never uploaded.
    if (!keymap.keymap || xkb_keymap_num_layouts(keymap.keymap.get()) == 0)
        throw KeyboardError(KeyboardError::Kind::NoKeymap, "the keymap has no layout");
    adopt(std::move(keymap));
    // A modifiers request that changes nothing is not passed on, and the
    // keyboard stays no one's: a seat with no other keyboard would have no
    // keymap for clients that start before the first key.
    takeSeat();
}

// Still issues requests, so the object behind requests_ must outlive this one.
VirtualKeyboard::~VirtualKeyboard() {
    releaseAll();
}

// Callers make sure no key is down, since the modifiers are told as zero. The keymap is uploaded
// before them because the group is an index into its layouts.
void VirtualKeyboard::adopt(CompiledKeymap keymap) {
    keymap_ = std::move(keymap);
    shiftMask_ = ModifierMask(keymap_.keymap.get(), XKB_MOD_NAME_SHIFT);
    tables_.useKeymap(keymap_.keymap.get());
    tables_.useLayout(group_);
    requests_.keymap(keymap_.text);
    requests_.modifiers(0, 0, 0, group_);
    tellModifiers_ = false;
}

bool VirtualKeyboard::followKeymap(std::string_view text) {
    std::optional<CompiledKeymap> compiled = CompileForUpload(text);
    if (!compiled || xkb_keymap_num_layouts(compiled->keymap.get()) == 0) {
        logging::Log("the compositor announced a keymap that does not compile; keeping the last one");
        return false;
    }
    // Compares renderings, not the text received, so the echo of our own upload ends here without
    // releasing keys or uploading again.
    if (compiled->text == keymap_.text) return false;
    if (!IsTypingLayout(compiled->keymap.get())) {
        logging::Log("keyboard: the seat's keymap now is another program's, which cannot type digits and "
                     "letters; keeping the last layout");
        return false;
    }
    // Keys read with the old keymap must not be released with the new one.
    releaseAll();
    adopt(std::move(*compiled));
    return true;
}

void VirtualKeyboard::followGroup(xkb_layout_index_t group) {
    if (group == group_) return;
    // The tables switch at once, so keyScan() already answers for the new layout. The compositor
    // hears of it in the next send(); several switches before that cost one request with the last
    // group.
    group_ = group;
    tables_.useLayout(group);
    tellModifiers_ = true;
}

keys::KeyScan VirtualKeyboard::keyScan(unsigned char ch) {
    return tables_[ch];
}

void VirtualKeyboard::press(keys::Key xkbCode, bool down) {
    // Requests carry evdev codes while down_ is indexed by XKB codes, which lie 8 higher: the A
    // key is 30 in evdev and 38 in XKB.
    requests_.key(xkbCode - kEvdevOffset, down);
    down_.set(xkbCode, down);
}

void VirtualKeyboard::takeSeat() {
    // The seat takes the keyboard whose modifiers change: a state apart from
    // the real one (Shift flipped, no key down meanwhile), then the real one.
    const xkb_mod_mask_t depressed = tables_.shiftDown() != 0 ? shiftMask_ : 0;
    // The first state must differ from the second. With a Shift mask of 1 and Shift up, 1 is sent
    // and then 0; with Shift held, 0 and then 1. A keymap without Shift flips bit 0 instead.
    const xkb_mod_mask_t flip = shiftMask_ != 0 ? shiftMask_ : 1;
    requests_.modifiers(depressed ^ flip, 0, 0, group_);
    requests_.modifiers(depressed, 0, 0, group_);
    reclaim_ = false;
    tellModifiers_ = false;
}

void VirtualKeyboard::send(std::span<const keys::KeyEvent> events) {
    bool asked = false;
    // Taking the seat also tells the group, so it settles an owed modifiers request as well.
    if (reclaim_) {
        takeSeat();
        asked = true;
    } else if (tellModifiers_) {
        requests_.modifiers(tables_.shiftDown() != 0 ? shiftMask_ : 0, 0, 0, group_);
        tellModifiers_ = false;
        asked = true;
    }
    for (const keys::KeyEvent& e : events) {
        const bool pressing = e.dir == keys::KeyDir::Press;
        // kShift stands for whichever Shift key the tables name for this direction; other keys are
        // XKB codes already.
        const keys::Key code = e.key == keys::kShift ? tables_.shiftFor(e.dir) : e.key;
        // The range test comes first because down_.test() throws beyond its 256 bits. A press of a
        // held key or a release of a key that is up is dropped.
        if (code < kMinKeyCode || code > kMaxKeyCode || down_.test(code) == pressing) continue;
        press(code, pressing);
        if (e.key == keys::kShift) {
            tables_.shiftWent(e.dir, code);
            // Clients take modifiers from this request, not from the key.
            requests_.modifiers(pressing ? shiftMask_ : 0, 0, 0, group_);
        }
        asked = true;
    }
    // Owed modifiers are flushed even when no event passed; with nothing asked, no flush is made.
    if (asked) requests_.flush();
}

void VirtualKeyboard::releaseAll() noexcept {
    try {
        for (std::size_t code = 0; code < down_.size(); ++code)
            if (down_.test(code)) press(static_cast<keys::Key>(code), false);
        // press() does not touch the Shift state in the tables, so it is cleared here and the
        // compositor told; otherwise later requests would still report Shift as held.
        if (tables_.shiftDown() != 0) {
            tables_.shiftWent(keys::KeyDir::Release, 0);
            requests_.modifiers(0, 0, 0, group_);
        }
    } catch (...) {
        // The connection is gone; so are the keys, with the virtual keyboard.
    }
}

} // namespace keyboard
