// SPDX-License-Identifier: MIT
#include "platform/keyboard/win32/TickCountClock.h"

#include <windows.h>

namespace keyboard {

std::uint32_t TickCountClock::ticks() {
    return GetTickCount();
}

} // namespace keyboard
