// SPDX-License-Identifier: MIT
// The program's log: one line on standard error per event, "quilbe: " before
// it. Below every other part, so that each reports its own events the same
// way; the user's messages are not logged here but shown by the shell.
#pragma once

#include <functional>
#include <string_view>

namespace logging {

// Writes one line made as printf makes it.
[[gnu::format(printf, 1, 2)]] void Log(const char* format, ...) noexcept;

// Where the lines go (without the prefix and the newline); empty for standard
// error. Tests replace it; set it before other threads log.
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);

} // namespace logging
