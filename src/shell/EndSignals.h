// SPDX-License-Identifier: MIT
// Ending the program on TERM, INT and HUP (a logout, Ctrl+C, a closed
// terminal) through its normal path: typing stops at once, the keys are
// released and the port is closed as the windows are destroyed. A program
// whose interface thread is stuck ends all the same, a few seconds later.
#pragma once

namespace shell {

// Installs the handlers; the program then ends from its message loop. If the
// windows are not gone 3 s after the signal, the process ends at once with
// 128 plus the signal's number; a second signal of the same kind ends it at
// once by that signal. Returns false (and the reason is logged) when they
// cannot be installed.
bool EndOnSignals();

// True once such a signal has arrived.
bool EndingAtOnce();

// Said once the windows (and with them the keyboard and the port) are gone:
// what remains of the end needs no bound.
void WindowsGone();

} // namespace shell
