// SPDX-License-Identifier: MIT
// The uinput backend: XKB key-scan table of the configured layout plus the
// virtual keyboard that sends its keys.
#include "platform/keyboard/uinput/UinputKeyboard.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/keyboard/xkb/KeyCodes.h"
#include "platform/keyboard/xkb/Keymap.h"

namespace keyboard {
namespace {

using keys::KeyboardError;

std::uint16_t shiftEvdev(const ScanTable& table) {
    return EvdevCode(table.shiftKey()).value_or(std::uint16_t{KEY_LEFTSHIFT});
}

std::string describe(const KeyboardConfig& c) {
    std::string s = c.layout;
    if (!c.variant.empty()) s += "(" + c.variant + ")";
    s += ", model " + c.model;
    if (!c.options.empty()) s += ", options " + c.options;
    return s;
}

} // namespace

ScanTable CompileScanTable(const KeyboardConfig& config) {
    const XkbKeymap keymap = CompileKeymap(config);
    if (!keymap)
        throw KeyboardError(KeyboardError::Kind::NoKeymap, "cannot compile the keymap for " + describe(config));
    return ScanTable::Build(keymap.get(), 0);
}

std::vector<std::uint16_t> KeysOfTable(const ScanTable& table) {
    std::vector<std::uint16_t> keys;
    for (unsigned ch = 0; ch < 256; ++ch) {
        const keys::KeyScan scan = table[static_cast<unsigned char>(ch)];
        if (scan < 0) continue;
        if (const std::optional<std::uint16_t> evdev = EvdevCode(static_cast<keys::Key>(scan & 0xFF)))
            keys.push_back(*evdev);
    }
    keys.push_back(shiftEvdev(table));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

UinputKeyboard::UinputKeyboard(const KeyboardConfig& config, const DeviceMaker& makeDevice)
    : table_(CompileScanTable(config)), shiftCode_(shiftEvdev(table_)) {
    const std::vector<std::uint16_t> keys = KeysOfTable(table_);
    device_ = makeDevice(keys);
    if (!device_) throw KeyboardError(KeyboardError::Kind::Io, "no uinput device was made");
}

void UinputKeyboard::send(std::span<const keys::KeyEvent> events) {
    // Reused from call to call, so typing allocates nothing per character.
    evdev_.clear();
    for (const keys::KeyEvent& e : events) {
        // A key code below 8 has no evdev key; nothing in the table gives one.
        const std::optional<std::uint16_t> code = e.key == keys::kShift ? shiftCode_ : EvdevCode(e.key);
        if (!code) continue;
        evdev_.push_back({*code, e.dir == keys::KeyDir::Press});
    }
    device_->send(evdev_);
}

std::unique_ptr<keys::Keyboard> CreateUinputKeyboard() {
    return std::make_unique<UinputKeyboard>(
        ReadKeyboardConfig(), [](std::span<const std::uint16_t> keys) { return UinputDevice::Create(keys); });
}

} // namespace keyboard
