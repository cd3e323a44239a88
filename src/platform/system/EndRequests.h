// SPDX-License-Identifier: MIT
// Ending the program when the system asks (a logout, Ctrl+C, a closed
// terminal or console) through its normal path: typing stops at once, the
// keys are released and the port is closed as the windows are destroyed. A
// program whose interface thread is stuck ends all the same, a few seconds
// later.
#pragma once

#include <functional>

namespace sys {

// From now on an end request of the system runs `end` from the message loop
// (the program then ends its loop). If the windows are not gone 3 s after
// the request, the process ends at once; a second request of the same kind
// ends it at once. False (and the reason is logged) when that cannot be set up.
bool EndOnRequest(std::function<void()> end);

// True once such a request has arrived.
bool EndingAtOnce();

// Said once the windows (and with them the keyboard and the port) are gone:
// what remains of the end needs no bound.
void WindowsGone();

} // namespace sys
