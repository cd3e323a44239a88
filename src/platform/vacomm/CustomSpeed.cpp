// SPDX-License-Identifier: MIT
// The only file that sees the kernel's termios2; see CustomSpeed.h.
#include "platform/vacomm/CustomSpeed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace vacomm::detail {

int SetCustomSpeed(int fd, std::uint32_t bitsPerSecond) {
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) < 0) return errno;
    // The input speed field (CIBAUD) set to BOTHER as well, so the driver
    // takes c_ispeed instead of following the output speed.
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= static_cast<tcflag_t>(BOTHER | (BOTHER << IBSHIFT));
    tio.c_ispeed = bitsPerSecond;
    tio.c_ospeed = bitsPerSecond;
    if (::ioctl(fd, TCSETS2, &tio) < 0) return errno;
    return 0;
}

int GetLineSpeed(int fd, std::uint32_t& bitsPerSecond) {
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) < 0) return errno;
    // The kernel fills c_ospeed for standard constants too.
    bitsPerSecond = tio.c_ospeed;
    return 0;
}

} // namespace vacomm::detail
