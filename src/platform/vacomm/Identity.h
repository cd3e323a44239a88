// The identity of an adapter, and whether the device that is back under the
// name of a vanished one is that same adapter.
#pragma once

#include <optional>
#include <string>

#include "platform/vacomm/VaComm.h"

namespace vacomm::detail {

// The probe's answer for `device`, or its USB identity from sysfs without one.
std::string identityOf(const std::string& device, const IdentityProbe& probe);

// What the device under `returnPath` must show to be taken back; none when
// `returnPath` is a by-id name, which is the adapter's identity itself.
std::optional<std::string> identityToMatch(const std::string& device, const std::string& returnPath,
                                           const IdentityProbe& probe);

// Whether the device under `returnPath` may be opened as the one that went:
// with `expected` set, only when a device is there and shows that identity.
// A different one is logged once; `refused` remembers it.
bool mayTakeBack(const std::string& returnPath, const std::optional<std::string>& expected, const IdentityProbe& probe,
                 std::optional<std::string>& refused);

} // namespace vacomm::detail
