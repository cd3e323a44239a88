// SPDX-License-Identifier: MIT
#include "platform/vacomm/RateTable.h"

namespace vacomm {

std::uint32_t BaudrateValue(TVaBaudrate rate) {
    const detail::Rate* row = detail::FindRate(rate);
    // 0 marks a value outside the list; no row has that rate.
    return row ? row->bitsPerSecond : 0;
}

namespace detail {

const Rate* FindRate(TVaBaudrate rate) {
    for (const Rate& row : kRates)
        if (row.value == rate) return &row;
    return nullptr;
}

const Rate* FindStandardRate(speed_t speed) {
    // Four rows carry kCustomSpeed, so without this test B0 would return the first of them,
    // br14400.
    if (speed == kCustomSpeed) return nullptr;
    for (const Rate& row : kRates)
        if (row.speed == speed) return &row;
    return nullptr;
}

} // namespace detail

} // namespace vacomm
