// SPDX-License-Identifier: MIT
// Taking a port and giving it back: opened for exclusive, overlapped use, its
// queues sized, the line settings put in its DCB and read back; and the
// reverse.
#pragma once

#include <windows.h>

#include <string>

#include "platform/vacomm/LineSettings.h"
#include "platform/vacomm/win32/Handle.h"

namespace vacomm::win32 {

// The DCB fields of `settings`, on top of what the driver reported: binary
// mode, no parity checking, no error or null character handling, no XON/XOFF;
// RTS/CTS flow control and DTR as the component's defaults ask.
void FillDcb(DCB& dcb, const LineSettings& settings);

// What of `settings` the read-back `dcb` does not hold, as words ("7 data
// bits"); empty when all of it holds. Flow control need not hold.
std::string RefusedPart(const DCB& dcb, const LineSettings& settings);

// Puts `settings` on the open port and reads them back; raises EVaCommError
// when the driver refuses them or reports others.
void configure(HANDLE port, const LineSettings& settings, const std::string& device);

// Opens `device` exclusively for overlapped I/O, asks for the component's
// queue sizes, applies `settings` and sets every timeout to 0 (a read waits
// for all it asked for, which the reader's one-byte read relies on). Raises
// EVaCommError with the Win32 error of the failing call; nothing stays held
// on failure.
UniqueHandle openPort(const std::string& device, const LineSettings& settings);

// The bytes the driver has queued; false with the error when the port's
// status cannot be had.
bool queuedBytes(HANDLE port, DWORD& count, DWORD& error);

// Reads `wanted` bytes that the driver has queued. Bounded all the same: a
// driver whose count was wrong must not hold the thread; what came by then
// is kept. False with the error when the read failed.
bool readQueued(HANDLE port, char* buffer, DWORD wanted, DWORD& got, DWORD& error);

// The first step of a release that failed; osError 0 when none did.
struct ReleaseFailure {
    const char* what = "";
    DWORD osError = 0;
};

// Discards pending input and output, drops DTR and RTS and closes the port:
// every step runs whatever the one before did, so the port is released in
// any case.
ReleaseFailure releasePort(UniqueHandle& port);

} // namespace vacomm::win32
