// SPDX-License-Identifier: MIT
// Ending the program on TERM, INT and HUP (a logout, Ctrl+C, a closed
// terminal) through its normal path: typing stops at once, the keys are
// released and the port is closed as the windows are destroyed.
#pragma once

namespace shell {

// Installs the handlers; the program then ends from its message loop. A second
// signal of the same kind ends it the hard way, for a program that hangs.
// Returns false (and the reason is logged) when they cannot be installed.
bool EndOnSignals();

// True once such a signal has arrived.
bool EndingAtOnce();

} // namespace shell
