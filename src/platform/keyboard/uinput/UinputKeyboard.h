// SPDX-License-Identifier: MIT
// The keyboard backend for the text console, and for Wayland desktops where
// neither a virtual keyboard protocol nor the remote-desktop portal serves (or
// the user chose it): the key events go to a uinput virtual keyboard as evdev
// codes (xkb/KeyCodes.h). The compositor turns them into characters with the
// session's layout, so under a compositor the lookup takes the layout it
// announces; the system's configured layout serves only on the console.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "keys/Keyboard.h"
#include "platform/keyboard/uinput/UinputDevice.h"
#include "platform/keyboard/xkb/KeyboardConfig.h"
#include "platform/keyboard/xkb/ScanTable.h"

namespace keyboard {

// The key-scan table of the first layout of the keymap that config names
// (rules "evdev"). Raises keys::KeyboardError NoKeymap when it cannot be
// compiled.
ScanTable CompileScanTable(const KeyboardConfig& config);

// Evdev codes of every key a table can press, Shift included, ascending.
std::vector<std::uint16_t> KeysOfTable(const ScanTable& table);

class UinputKeyboard final : public keys::Keyboard {
public:
    // Makes the device, given the evdev codes it must offer.
    using DeviceMaker = std::function<std::unique_ptr<UinputDevice>(std::span<const std::uint16_t> keys)>;

    // A new table when the session's layout changed since the last call.
    using LayoutChanges = std::function<std::optional<ScanTable>()>;

    UinputKeyboard(const KeyboardConfig& config, const DeviceMaker& makeDevice);
    // The device offers `keys` (at least every key of the table).
    UinputKeyboard(const ScanTable& table, std::span<const std::uint16_t> keys, const DeviceMaker& makeDevice,
                   LayoutChanges layoutChanges);

    keys::KeyScan keyScan(unsigned char ch) override;
    void send(std::span<const keys::KeyEvent> events) override;
    std::int32_t msUntilReady() const override { return device_->msUntilReady(); }

private:
    ScanTable table_;
    std::uint16_t shiftCode_; // evdev code of the Shift key
    std::unique_ptr<UinputDevice> device_;
    std::vector<EvdevKeyEvent> evdev_; // the events of one send, kept for the next
    LayoutChanges layoutChanges_;
};

// Evdev codes of every key that any layout (group) of the keymap can press
// for the lookup, Shift included, ascending: a switch of layouts needs no
// new device.
std::vector<std::uint16_t> KeysOfKeymap(xkb_keymap* keymap);

// The backend on /dev/uinput. Under a Wayland compositor (a display named)
// with the layout its seat announces, followed while it runs; on the console,
// or when the seat announces none, with the system's keyboard configuration
// (logged). Raises keys::KeyboardError: UinputMissing, UinputDenied, NoKeymap
// or Io.
std::unique_ptr<keys::Keyboard> CreateUinputKeyboard(const std::string& waylandDisplay);

} // namespace keyboard
