// SPDX-License-Identifier: MIT
// The uinput backend: XKB key-scan table of the configured layout plus the
// virtual keyboard that sends its keys.
#include "platform/keyboard/uinput/UinputKeyboard.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "platform/keyboard/wayland/SeatKeymap.h"
#include "platform/keyboard/wayland/VirtualKeyboard.h"
#include "platform/keyboard/xkb/KeyCodes.h"
#include "platform/keyboard/xkb/Keymap.h"
#include "platform/log/Log.h"

namespace keyboard {
namespace {

using keys::KeyboardError;

// A Shift key with no evdev code falls back to the left Shift, so callers get a usable code
// whatever the table holds.
std::uint16_t shiftEvdev(const ScanTable& table) {
    return EvdevCode(table.shiftKey()).value_or(std::uint16_t{KEY_LEFTSHIFT});
}

// Empty variant and options are left out: layout us, variant intl and model pc105 give "us(intl),
// model pc105".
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
        // A negative scan means the table has no key for that character, so it adds nothing.
        const keys::KeyScan scan = table[static_cast<unsigned char>(ch)];
        if (scan < 0) continue;
        // Only the low byte names the key, so a scan of 0x0141 looks up key 0x41; the bits above
        // it are masked off.
        if (const std::optional<std::uint16_t> evdev = EvdevCode(static_cast<keys::Key>(scan & 0xFF)))
            keys.push_back(*evdev);
    }
    // Added even if no character needs it, because send() can emit this code for kShift and the
    // kernel drops events for keys the device did not declare.
    keys.push_back(shiftEvdev(table));
    std::sort(keys.begin(), keys.end());
    // unique() drops only neighbouring duplicates, hence the sort first: 30, 42, 30 becomes 30,
    // 30, 42 and then 30, 42.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

std::vector<std::uint16_t> KeysOfKeymap(xkb_keymap* keymap) {
    std::vector<std::uint16_t> keys;
    // Groups often share keys, so the joined list is sorted and stripped of duplicates again
    // below.
    for (xkb_layout_index_t group = 0; group < xkb_keymap_num_layouts(keymap); ++group) {
        const std::vector<std::uint16_t> ofGroup = KeysOfTable(ScanTable::Build(keymap, group));
        keys.insert(keys.end(), ofGroup.begin(), ofGroup.end());
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// With no extra keys and an empty LayoutChanges, the table compiled here stays in use for the
// keyboard's whole life.
UinputKeyboard::UinputKeyboard(const KeyboardConfig& config, const DeviceMaker& makeDevice)
    : UinputKeyboard(CompileScanTable(config), {}, makeDevice, {}) {}

UinputKeyboard::UinputKeyboard(const ScanTable& table, std::span<const std::uint16_t> keys,
                               const DeviceMaker& makeDevice, LayoutChanges layoutChanges)
    : table_(table), shiftCode_(shiftEvdev(table_)), layoutChanges_(std::move(layoutChanges)) {
    // A uinput device's key set is fixed once it is created, so the table's own keys are merged
    // with the caller's before the device is made.
    std::vector<std::uint16_t> offered = KeysOfTable(table_);
    offered.insert(offered.end(), keys.begin(), keys.end());
    std::sort(offered.begin(), offered.end());
    offered.erase(std::unique(offered.begin(), offered.end()), offered.end());
    device_ = makeDevice(offered);
    // send() and msUntilReady() use device_ without a check, so a null one must be refused here.
    if (!device_) throw KeyboardError(KeyboardError::Kind::Io, "no uinput device was made");
}

keys::KeyScan UinputKeyboard::keyScan(unsigned char ch) {
    // Changes are picked up only here, before the lookup, so the scan returned belongs to the
    // newest table. The Shift code is replaced along with the table, since send() reads it for the
    // events that follow.
    if (layoutChanges_)
        if (std::optional<ScanTable> changed = layoutChanges_()) {
            table_ = *changed;
            shiftCode_ = shiftEvdev(table_);
        }
    return table_[ch];
}

void UinputKeyboard::send(std::span<const keys::KeyEvent> events) {
    // Reused from call to call, so typing allocates nothing per character.
    evdev_.clear();
    // kShift goes through shiftCode_ and not EvdevCode(), so the Shift sent is the one the current
    // table names.
    for (const keys::KeyEvent& e : events) {
        // A key code below 8 has no evdev key; nothing in the table gives one.
        const std::optional<std::uint16_t> code = e.key == keys::kShift ? shiftCode_ : EvdevCode(e.key);
        if (!code) continue;
        evdev_.push_back({*code, e.dir == keys::KeyDir::Press});
    }
    // The batch goes out in one call; if every event was skipped it is empty, and the device
    // returns without writing.
    device_->send(evdev_);
}

std::unique_ptr<keys::Keyboard> CreateUinputKeyboard(const std::string& waylandDisplay) {
    const auto makeDevice = [](std::span<const std::uint16_t> keys) { return UinputDevice::Create(keys); };
    if (waylandDisplay.empty()) return std::make_unique<UinputKeyboard>(ReadKeyboardConfig(), makeDevice);

    // The seat keeps announcing its keymap and layout switches to this
    // connection for as long as the keyboard lives.
    std::shared_ptr<SeatKeymap> seat;
    try {
        seat = std::make_shared<SeatKeymap>(waylandDisplay);
    } catch (const KeyboardError& e) {
        // uinput itself needs no compositor (sudo, a service without the
        // session's runtime folder).
        logging::Log("keyboard: %s", e.what());
    }
    // The order matters: seat is null when the connection failed, and the keymap is tested before
    // it is examined.
    if (!seat || !seat->keymap() || !IsTypingLayout(seat->keymap())) {
        const KeyboardConfig config = ReadKeyboardConfig();
        logging::Log("keyboard: no layout to type with from the compositor; using the system's (%s)",
                     describe(config).c_str());
        return std::make_unique<UinputKeyboard>(config, makeDevice);
    }
    logging::Log("keyboard: typing in the layout the compositor announces");
    // Taken from all groups, not just the active one, because the device is made once and must
    // already offer the keys of a group switched to later.
    const std::vector<std::uint16_t> keys = KeysOfKeymap(seat->keymap());
    return std::make_unique<UinputKeyboard>(
        ScanTable::Build(seat->keymap(), seat->group()), keys, makeDevice, [seat]() -> std::optional<ScanTable> {
            // Returning nullopt leaves the keyboard's present table in place. The captured
            // shared_ptr keeps the seat alive as long as this callback.
            if (!seat->follow() || !seat->keymap()) return std::nullopt;
            if (!IsTypingLayout(seat->keymap())) {
                logging::Log("keyboard: the seat's new keymap cannot type digits and letters; keeping the last");
                return std::nullopt;
            }
            return ScanTable::Build(seat->keymap(), seat->group());
        });
}

} // namespace keyboard
