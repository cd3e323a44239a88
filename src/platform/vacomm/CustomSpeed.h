// SPDX-License-Identifier: MIT
// Line speeds that <termios.h> has no constant for (14400, 56000, 128000,
// 256000 bits per second), set through the kernel's termios2 interface.
//
// termios2 lives in <asm/termbits.h>, which defines its own struct termios and
// clashes with glibc's <termios.h>; it is therefore included only by
// CustomSpeed.cpp, and this header includes neither.
#pragma once

#include <cstdint>

namespace vacomm::detail {

// Sets input and output speed of the open terminal `fd` to `bitsPerSecond`,
// keeping every other setting. Returns 0 or the errno of the failing call.
int SetCustomSpeed(int fd, std::uint32_t bitsPerSecond);

// The output speed of `fd` in bits per second, whether it was set as a custom
// speed or by a standard constant. Returns 0 or the errno of the failing call.
int GetLineSpeed(int fd, std::uint32_t& bitsPerSecond);

} // namespace vacomm::detail
