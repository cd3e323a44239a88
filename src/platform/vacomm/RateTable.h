// SPDX-License-Identifier: MIT
// The line speeds, one row each: everything the component knows of a speed is
// its row, so a new speed is a new value in LineSettings.h and a row here.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "platform/vacomm/LineSettings.h"

namespace vacomm::detail {

// Where termios has no constant; such a speed is set through termios2
// (CustomSpeed.h). Never put on a device itself: B0 hangs the line up.
inline constexpr speed_t kCustomSpeed = B0;

struct Rate {
    TVaBaudrate value;
    std::uint32_t bitsPerSecond;
    speed_t speed; // the termios constant, or kCustomSpeed
};

inline constexpr Rate kRates[] = {
    {br110, 110, B110},
    {br300, 300, B300},
    {br600, 600, B600},
    {br1200, 1200, B1200},
    {br2400, 2400, B2400},
    {br4800, 4800, B4800},
    {br9600, 9600, B9600},
    {br14400, 14400, kCustomSpeed},
    {br19200, 19200, B19200},
    {br38400, 38400, B38400},
    {br56000, 56000, kCustomSpeed},
    {br57600, 57600, B57600},
    {br115200, 115200, B115200},
    {br128000, 128000, kCustomSpeed},
    {br256000, 256000, kCustomSpeed},
};

// A row left out or put twice shows as a row out of place.
constexpr bool RowsFollowTheValueList() {
    for (std::size_t i = 0; i < std::size(kRates); ++i)
        if (static_cast<std::size_t>(kRates[i].value) != i) return false;
    return true;
}
static_assert(RowsFollowTheValueList(), "one row per TVaBaudrate value, in its order");

// The row of `rate`; null for a value outside the list.
const Rate* FindRate(TVaBaudrate rate);

// The row whose termios constant is `speed`; null for kCustomSpeed and for a
// constant no row uses.
const Rate* FindStandardRate(speed_t speed);

} // namespace vacomm::detail
