// SPDX-License-Identifier: MIT
// Text from outside (an argument) as it may be echoed to a terminal: nothing
// in it can move the cursor, change colours or end the line, and a long one
// does not flood the screen.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace shell {

// Control characters (C0, DEL, C1), bytes that are no UTF-8 and the backslash
// escaped (\n, \t, \r, \\, \xNN, \u0085); cut after `limit` characters, with
// "…" where something was left out.
std::string Printable(std::string_view text, std::size_t limit = 64);

} // namespace shell
