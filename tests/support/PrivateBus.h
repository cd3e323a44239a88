// SPDX-License-Identifier: MIT
// A D-Bus daemon of a desktop fixture's own (GNOME's, KDE's): anyone may
// connect and own names, and nothing is started on demand, so no service of
// this machine's joins in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Process.h"

namespace testsupport {

// Starts a bus of `type` ("session", "system") listening on `socket`, with
// its configuration and output in `stem`.conf and `stem`.log, and waits until
// it prints its address. Nothing, and why, when it did not come up.
std::optional<Child> StartPrivateBus(const std::string& type, const std::string& socket, const std::string& stem,
                                     const std::vector<std::string>& env, std::string& why);

} // namespace testsupport
