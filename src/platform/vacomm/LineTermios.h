// The terminal settings for a set of line settings: pure, so the flags the
// component asks for can be checked even where the device (a pseudo-terminal,
// for one) does not keep them all.
#pragma once

#include <termios.h>

#include <string>

#include "platform/vacomm/VaComm.h"

namespace vacomm::detail {

struct LineSettings {
    TVaBaudrate baudrate = br9600;
    TVaDatabits databits = db8;
    TVaStopbits stopbits = sb1;
    TVaParity parity = paNone;
    TVaFlowControl flowControl = fcRtsCts;
};

// The termios constant of a rate, or B0 where termios has none and the speed
// must be set as a custom one (CustomSpeed.h).
speed_t StandardSpeed(TVaBaudrate rate);

// What termios cannot express ("4 data bits", "1.5 stop bits"); empty when
// every setting can be applied.
std::string UnsupportedSetting(const LineSettings& settings);

// Rewrites `tio`, as read from the device, into raw 8-bit-clean form with the
// given settings: no parity checking or marking, no stripping, no CR/LF
// translation, no software flow control, no echo or signals, reads that never
// wait (VMIN 0, VTIME 0). For a custom speed the speed bits of `tio` are kept;
// the caller sets the speed afterwards. Requires UnsupportedSetting() empty.
void MakeLineTermios(termios& tio, const LineSettings& settings);

} // namespace vacomm::detail
