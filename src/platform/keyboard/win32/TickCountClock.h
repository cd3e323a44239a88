// SPDX-License-Identifier: MIT
// The pause's counter on Windows: the system's millisecond tick count, which
// wraps to 0 after 2^32 like the counter the pause expects.
#pragma once

#include <cstdint>

#include "keys/Pause.h"

namespace keyboard {

class TickCountClock final : public keys::TickClock {
public:
    std::uint32_t ticks() override;
};

} // namespace keyboard
