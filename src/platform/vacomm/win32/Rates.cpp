// SPDX-License-Identifier: MIT
// Bits per second of each speed: on Windows the driver takes the number
// itself, so the list is all there is to a speed.
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "platform/vacomm/LineSettings.h"

namespace vacomm {

namespace {

struct Rate {
    TVaBaudrate value;
    std::uint32_t bitsPerSecond;
};

constexpr Rate kRates[] = {
    {br110, 110},     {br300, 300},     {br600, 600},       {br1200, 1200},     {br2400, 2400},
    {br4800, 4800},   {br9600, 9600},   {br14400, 14400},   {br19200, 19200},   {br38400, 38400},
    {br56000, 56000}, {br57600, 57600}, {br115200, 115200}, {br128000, 128000}, {br256000, 256000},
};

constexpr bool RowsFollowTheValueList() {
    for (std::size_t i = 0; i < std::size(kRates); ++i)
        if (static_cast<std::size_t>(kRates[i].value) != i) return false;
    return true;
}
static_assert(RowsFollowTheValueList(), "one row per TVaBaudrate value, in its order");

} // namespace

std::uint32_t BaudrateValue(TVaBaudrate rate) {
    const auto index = static_cast<std::size_t>(rate);
    return index < std::size(kRates) ? kRates[index].bitsPerSecond : 0;
}

} // namespace vacomm
