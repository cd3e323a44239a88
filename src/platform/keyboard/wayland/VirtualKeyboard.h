// SPDX-License-Identifier: MIT
// The Wayland backend apart from the wire: the seat's keymap compiled into
// key-scan tables (xkb/, as for every backend), and key events turned into the
// virtual keyboard's requests. The requests go through a small
// interface, so the event stream is testable without a compositor.
#pragma once

#include <xkbcommon/xkbcommon.h>

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keys/Keyboard.h"
#include "platform/keyboard/xkb/LayoutTables.h"

namespace keyboard {

// What the logic asks of the compositor's virtual keyboard.
class VirtualKeyboardRequests {
public:
    virtual ~VirtualKeyboardRequests() = default;
    // Uploads an XKB keymap (text format v1); key codes are read with it.
    virtual void keymap(std::string_view text) = 0;
    virtual void key(std::uint32_t evdevCode, bool press) = 0;
    virtual void modifiers(std::uint32_t depressed, std::uint32_t latched, std::uint32_t locked,
                           std::uint32_t group) = 0;
    // Hands what was asked so far to the compositor. Raises keys::KeyboardError Io.
    virtual void flush() = 0;
};

// A compiled keymap and its text as uploaded: libxkbcommon's own rendering,
// so that the compositor's echo of it compares equal.
struct CompiledKeymap {
    std::shared_ptr<xkb_keymap> keymap;
    std::string text;
};

// Compiles keymap text for upload; nothing when it does not compile.
std::optional<CompiledKeymap> CompileForUpload(std::string_view text);

// True when one of the keymap's layouts types every digit and every letter
// a-z and A-Z with no modifier or Shift alone. Another program's virtual
// keyboard uploads a keymap holding only the keys it needed: that is no
// layout to type with.
bool IsTypingLayout(xkb_keymap* keymap);

// The keymap a new virtual keyboard starts with: the seat's (that of the
// keyboard used last) when it is a typing layout, else the one the compositor
// gave the new keyboard when that is, else the system's (asked only then).
struct StartKeymap {
    enum class Source { Seat, NewKeyboard, System };
    std::optional<CompiledKeymap> keymap;
    Source source = Source::System;
};
StartKeymap ChooseStartKeymap(const std::optional<std::string>& seat, const std::optional<std::string>& newKeyboard,
                              const std::function<std::optional<CompiledKeymap>()>& system);

class VirtualKeyboard {
public:
    // Uploads the keymap and the group, and makes this keyboard the seat's
    // at once, so that clients get its keymap before its first key. Raises
    // keys::KeyboardError NoKeymap when the keymap has no usable layout.
    VirtualKeyboard(VirtualKeyboardRequests& requests, CompiledKeymap keymap, xkb_layout_index_t group);
    // Releases what is still down; does not flush.
    ~VirtualKeyboard();
    VirtualKeyboard(const VirtualKeyboard&) = delete;
    VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

    // The seat announced a keymap: a different one is compiled and uploaded,
    // with every key released first; false when it was the same, did not
    // compile or is no typing layout (the last good one stays).
    bool followKeymap(std::string_view text);
    // The seat's effective layout; told to the compositor with the next request.
    void followGroup(xkb_layout_index_t group);
    // The seat switched keyboards (it announced a keymap): the next character
    // starts with modifiers requests that make this keyboard the seat's
    // active one again, so its first key is not taken as part of the switch.
    void reclaimSeat() { reclaim_ = true; }

    keys::KeyScan keyScan(unsigned char ch);
    // Requests for the events that change a key's state (a release of a key
    // that is up reaches nobody), Shift told as a modifier too, then one flush.
    void send(std::span<const keys::KeyEvent> events);
    // Releases every key still down; raises nothing.
    void releaseAll() noexcept;

    const std::string& keymapText() const { return keymap_.text; }

private:
    void adopt(CompiledKeymap keymap);
    void press(keys::Key xkbCode, bool down);
    void takeSeat();

    VirtualKeyboardRequests& requests_;
    CompiledKeymap keymap_;
    xkb_mod_mask_t shiftMask_ = 0;
    xkb_layout_index_t group_ = 0;
    LayoutTables tables_;
    std::bitset<256> down_;      // XKB key codes pressed and not released
    bool tellModifiers_ = false; // a modifiers request is owed before the next key
    bool reclaim_ = false;       // the seat is to be taken back before the next key
};

} // namespace keyboard
