// SPDX-License-Identifier: MIT
// The line settings of a port as one value, and the component's defaults: the
// component holds one LineSettings and puts it on the device whole.
#pragma once

#include <cstdint>

namespace vacomm {

// Each speed's facts (bits per second, termios form) are its row in
// RateTable.h.
enum TVaBaudrate {
    br110,
    br300,
    br600,
    br1200,
    br2400,
    br4800,
    br9600,
    br14400,
    br19200,
    br38400,
    br56000,
    br57600,
    br115200,
    br128000,
    br256000
};
enum TVaDatabits { db4, db5, db6, db7, db8 };
enum TVaStopbits { sb1, sb15, sb2 };
enum TVaParity { paNone, paOdd, paEven, paMark, paSpace };
enum TVaFlowControl { fcNone, fcRtsCts };

// Bits per second of a baud-rate value; 0 for a value outside the list.
std::uint32_t BaudrateValue(TVaBaudrate rate);

// A default-constructed value holds the component's defaults.
struct LineSettings {
    TVaBaudrate baudrate = br9600;
    TVaDatabits databits = db8;
    TVaStopbits stopbits = sb1;
    TVaParity parity = paNone;
    TVaFlowControl flowControl = fcRtsCts;
    // Raised while the port is open.
    bool dtrEnable = true;
    bool rtsEnable = true;

    bool operator==(const LineSettings&) const = default;
};

// The queue sizes a port asks for. Linux sizes a terminal's queues itself, so
// the input queue is what one ReadText takes at most, and the output queue is
// only kept (nothing is ever written).
inline constexpr int kReadBufSize = 4096;
inline constexpr int kWriteBufSize = 2048;

} // namespace vacomm
