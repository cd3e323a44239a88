// SPDX-License-Identifier: MIT
// The identity of an adapter, and whether the device that is back under the
// name of a vanished one is that same adapter.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/vacomm/VaComm.h"

namespace vacomm::detail {

// The kind of Unix98 pseudo-terminal slaves, whose majors 136 to 143 are one
// driver.
inline constexpr unsigned kPseudoTerminalKind = 136;

// The kind of terminal a node is: the driver behind it, told by its major
// number. None for what can never be a returning terminal: anything but a
// character device, and the pseudo-terminal multiplexer, which hands out a
// new terminal at each open.
std::optional<unsigned> terminalKind(mode_t mode, dev_t rdev);
// The kind of an open descriptor; none when fstat fails.
std::optional<unsigned> terminalKindOf(int fd);

// What tells the device first opened from any other that turns up under its
// name: its kind, and the identity it must show unless its name is a by-id
// name, which is the adapter's identity itself.
struct DeviceMark {
    std::optional<unsigned> kind;
    std::optional<std::string> identity;
};

// The probe's answer for `device`, or its USB identity from sysfs without one.
std::string identityOf(const std::string& device, const IdentityProbe& probe);

// What the device under `returnPath` must show to be taken back; none when
// `returnPath` is a by-id name, which is the adapter's identity itself.
std::optional<std::string> identityToMatch(const std::string& device, const std::string& returnPath,
                                           const IdentityProbe& probe);

// Why a node of `mode` and `rdev` is not the device `mark` was taken of;
// empty when it may be taken back. `identityFound` is asked only for a node
// of the right kind that has an identity to show.
std::string whyNotTakenBack(const DeviceMark& mark, mode_t mode, dev_t rdev,
                            const std::function<std::string()>& identityFound);

// Whether the node now under `returnPath` may be opened as the one that went:
// only when one is there and whyNotTakenBack finds nothing. A refused node is
// logged once; `refused` remembers it.
bool mayTakeBack(const std::string& returnPath, const DeviceMark& mark, const IdentityProbe& probe,
                 std::optional<std::string>& refused);

// The same for the descriptor just opened on `returnPath`, so that a node
// swapped in after mayTakeBack looked is not taken either; its identity was
// checked by name already.
bool openedTheSameKind(int fd, const std::string& returnPath, const DeviceMark& mark,
                       std::optional<std::string>& refused);

} // namespace vacomm::detail
