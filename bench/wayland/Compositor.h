// SPDX-License-Identifier: MIT
// The processes of bench_wayland: the headless sway (the tests' fixture,
// tests/support/Sway.h) and what the harness asks of a process. Everything
// started dies with the harness and is ended by its pid.
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>

#include "Sway.h"

namespace bench::wayland {

// Any failure ends the run; main reports it.
[[noreturn]] inline void Fail(const std::string& why) {
    throw std::runtime_error(why);
}

// A headless sway on a US layout, with XWayland (started by its first X
// client) when asked.
testsupport::Sway StartSway(bool xwayland);

// The process runs and is no zombie.
bool Alive(pid_t pid);

} // namespace bench::wayland
