// SPDX-License-Identifier: MIT
// Other programs that have the device open: found, as fuser finds them, among
// the open descriptors each process shows under /proc. The flock and TIOCEXCL
// stop only programs that ask for the lock or are not root; a `cat` or a
// terminal program that opened the line without either would share its data.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/vacomm/VaComm.h"

namespace vacomm::detail {

struct Holder {
    long pid = 0;
    std::string command; // its /proc/<pid>/comm, control characters escaped
};

struct HolderScan {
    std::vector<Holder> holders;
    // Processes whose descriptors could not be looked at (another user's,
    // when not root): they may hold the device unseen.
    std::size_t hidden = 0;
};

// The processes under `procRoot` (a /proc, or a folder laid out like it)
// other than `self` that have a descriptor open on the character device
// `rdev`, under whatever name they opened it. A pseudo-terminal is the same
// one only within its own instance of the pts file system (`filesystem`, the
// st_dev of its node): a container's has the same numbers for another.
// Processes that end meanwhile are passed over.
HolderScan ScanHolders(const std::string& procRoot, dev_t rdev, dev_t filesystem, long self);

// "pid 4242 (cat)", a few of them, then how many more.
std::string DescribeHolders(const std::vector<Holder>& holders);

// Raised when another program holds the device; EBUSY.
class HeldElsewhere : public EVaCommError {
public:
    using EVaCommError::EVaCommError;
};

// Raises HeldElsewhere when another process (a child of ours too) has the
// device behind `fd` open. Our own process, all of its threads, is no other
// holder. Nothing is looked for on a device whose number stands for no one
// terminal (the pseudo-terminal multiplexer, /dev/tty).
void RefuseOtherHolders(int fd, const std::string& device);

} // namespace vacomm::detail
