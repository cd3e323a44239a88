// SPDX-License-Identifier: MIT
// The keyboard backend for the text console and Wayland compositors without a
// virtual keyboard: the layout lookup comes from libxkbcommon with the
// system's configured layout, the key events go to a uinput virtual keyboard
// as evdev codes (xkb/KeyCodes.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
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

    UinputKeyboard(const KeyboardConfig& config, const DeviceMaker& makeDevice);

    keys::KeyScan keyScan(unsigned char ch) override { return table_[ch]; }
    void send(std::span<const keys::KeyEvent> events) override;
    std::int32_t msUntilReady() const override { return device_->msUntilReady(); }

private:
    ScanTable table_;
    std::uint16_t shiftCode_; // evdev code of the Shift key
    std::unique_ptr<UinputDevice> device_;
    std::vector<EvdevKeyEvent> evdev_; // the events of one send, kept for the next
};

// The backend on /dev/uinput with the layout of the system's keyboard
// configuration. Raises keys::KeyboardError: UinputMissing, UinputDenied,
// NoKeymap or Io.
std::unique_ptr<keys::Keyboard> CreateUinputKeyboard();

} // namespace keyboard
