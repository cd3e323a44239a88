// SPDX-License-Identifier: MIT
// The unprivileged user that sway and its observers run as when the tests run
// as root (sway refuses root): made once, shared by every run after.
#pragma once

#include <optional>
#include <string>

#include "Process.h"

namespace testsupport {

// The user `name`, made as a system user without a home when missing;
// nothing, and why, when it cannot be had.
std::optional<testsupport::User> EnsureUser(const std::string& name, std::string& why);

} // namespace testsupport
