// SPDX-License-Identifier: MIT
// Where a program without a console window of its own writes what it prints
// (--help, --version, --ports).
#pragma once

namespace sys {

// Standard output and error lead to the terminal or console the program was
// started from, where they lead nowhere yet: a Windows program with windows
// gets no console, even when started from one. Elsewhere nothing changes.
void UseParentConsole();

} // namespace sys
