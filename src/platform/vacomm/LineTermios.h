// SPDX-License-Identifier: MIT
// The terminal settings for a set of line settings: pure, so the flags the
// component asks for can be checked even where the device (a pseudo-terminal,
// for one) does not keep them all.
#pragma once

#include <termios.h>

#include <cstdint>
#include <string>

#include "platform/vacomm/LineSettings.h"

namespace vacomm::detail {

// What termios cannot express ("4 data bits", "1.5 stop bits", a value outside
// its list); empty when every setting can be applied.
std::string UnsupportedSetting(const LineSettings& settings);

// Rewrites `tio`, as read from the device, into raw 8-bit-clean form with the
// given settings: no parity checking or marking, no stripping, no CR/LF
// translation, no software flow control, no echo or signals, reads that never
// wait (VMIN 0, VTIME 0). For a custom speed the speed bits of `tio` are kept;
// the caller sets the speed afterwards. Requires UnsupportedSetting() empty.
void MakeLineTermios(termios& tio, const LineSettings& settings);

// What a device holds after the settings were applied: the rate it runs at and
// the control flags it reports back.
struct HeldSettings {
    std::uint32_t bitsPerSecond = 0;
    tcflag_t cflag = 0;
};

struct SettingsCheck {
    // The first line setting the device does not hold, in words ("7 data
    // bits", "even parity"); empty when it holds them all.
    std::string refused;
    // RTS/CTS was asked for and not kept. Not a refusal: many adapters have
    // no such lines, and the program never writes to the line anyway.
    bool withoutFlowControl = false;
};

// Compares what was asked for with what the device holds. A rate counts as
// held within 2 %, as the kernel counts it. A pseudo-terminal keeps CS8 and
// no parity whatever it is told, so for one data bits and parity are not
// compared. Requires UnsupportedSetting() empty.
SettingsCheck CheckHeldSettings(const LineSettings& asked, const HeldSettings& held, bool pseudoTerminal);

} // namespace vacomm::detail
