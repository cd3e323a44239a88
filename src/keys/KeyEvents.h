// SPDX-License-Identifier: MIT
// The key events that type one received character: pure logic, no platform.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace keys {

// Result of a layout lookup: low byte the platform key code, high byte the
// shift state (bit 0 Shift, bit 1 Ctrl, bit 2 Alt); -1 when no key types it.
using KeyScan = std::int16_t;
inline constexpr KeyScan kNoKey = -1;

// 0..255 are platform key codes; the Shift key is named apart because its code
// depends on the keymap.
using Key = std::uint16_t;
inline constexpr Key kShift = 0x100;

enum class KeyDir : std::uint8_t { Press, Release };

struct KeyEvent {
    Key key;
    KeyDir dir;
    bool operator==(const KeyEvent&) const = default;
};

inline constexpr KeyEvent kShiftRelease{kShift, KeyDir::Release};

// At most: release Shift, press Shift, press key, release key, release Shift.
class CharEvents {
public:
    void push(KeyEvent e) { events_[size_++] = e; }
    const KeyEvent* begin() const { return events_.data(); }
    const KeyEvent* end() const { return events_.data() + size_; }
    std::size_t size() const { return size_; }
    const KeyEvent& operator[](std::size_t i) const { return events_[i]; }

private:
    std::array<KeyEvent, 5> events_{};
    std::size_t size_ = 0;
};

// True when the layout types the character with Shift alone.
constexpr bool shiftTest(KeyScan scan) {
    return scan >= 0 && ((scan >> 8) & 0x0F) == 1;
}

// The events of one character. Shift is released first whether or not it is
// down; the character's key is pressed and released at once, and a Shift that
// went down for it goes up right after, so nothing is held through the pause;
// a character the layout lacks presses nothing.
CharEvents charEvents(unsigned char ch, KeyScan scan);

} // namespace keys
