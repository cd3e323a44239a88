// The uinput backend: XKB key-scan table of the configured layout plus the
// virtual keyboard that sends its keys.
#include "platform/keyboard/uinput/UinputKeyboard.h"

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <string>

namespace keyboard {
namespace {

using keys::KeyboardError;

// XKB key codes are evdev codes shifted by 8 (the X convention).
constexpr unsigned kEvdevOffset = 8;

struct ContextUnref {
    void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct KeymapUnref {
    void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};

bool toEvdev(unsigned xkbCode, std::uint16_t& evdev) {
    if (xkbCode < kEvdevOffset || xkbCode > 0xFF) return false;
    evdev = static_cast<std::uint16_t>(xkbCode - kEvdevOffset);
    return true;
}

// A keymap without Shift_L still runs on evdev hardware, where the left Shift
// key is KEY_LEFTSHIFT.
std::uint16_t shiftEvdev(const ScanTable& table) {
    std::uint16_t evdev = 0;
    return toEvdev(table.shiftKey(), evdev) ? evdev : std::uint16_t{KEY_LEFTSHIFT};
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
    // Only the names given here count: XKB_DEFAULT_* in the environment must
    // not fill in a different layout from the one the system is set to.
    std::unique_ptr<xkb_context, ContextUnref> context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    if (!context) throw KeyboardError(KeyboardError::Kind::NoKeymap, "no XKB context");

    const xkb_rule_names names{
        .rules = "evdev",
        .model = config.model.c_str(),
        .layout = config.layout.c_str(),
        .variant = config.variant.c_str(),
        .options = config.options.c_str(),
    };
    std::unique_ptr<xkb_keymap, KeymapUnref> keymap(
        xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap)
        throw KeyboardError(KeyboardError::Kind::NoKeymap, "cannot compile the keymap for " + describe(config));
    return ScanTable::Build(keymap.get(), 0);
}

std::vector<std::uint16_t> KeysOfTable(const ScanTable& table) {
    std::vector<std::uint16_t> keys;
    std::uint16_t evdev = 0;
    for (unsigned ch = 0; ch < 256; ++ch) {
        const keys::KeyScan scan = table[static_cast<unsigned char>(ch)];
        if (scan >= 0 && toEvdev(static_cast<unsigned>(scan & 0xFF), evdev)) keys.push_back(evdev);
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
        std::uint16_t code = shiftCode_;
        // A key code below 8 has no evdev key; nothing in the table gives one.
        if (e.key != keys::kShift && !toEvdev(e.key, code)) continue;
        evdev_.push_back({code, e.dir == keys::KeyDir::Press});
    }
    device_->send(evdev_);
}

std::unique_ptr<keys::Keyboard> CreateUinputKeyboard() {
    return std::make_unique<UinputKeyboard>(
        ReadKeyboardConfig(), [](std::span<const std::uint16_t> keys) { return UinputDevice::Create(keys); });
}

} // namespace keyboard
