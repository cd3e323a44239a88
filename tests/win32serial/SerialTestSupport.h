// SPDX-License-Identifier: MIT
// What the Windows serial tests share: a Dispatcher that runs posted calls on
// the test's own thread (tests/support/QueueDispatcher.h), and the device,
// played under wine by a pair of pseudo-terminals (socat) behind COM1 and
// COM2 of the run's own prefix: COM1 is the port under test, COM2 the
// device's end that the test writes.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "QueueDispatcher.h"
#include "platform/vacomm/VaComm.h"

namespace testsupport {

// The device behind COM1, played by `socat pty,link=<COM1's path>
// pty,link=<COM2's path>` started through wine (which runs Unix programs
// too). Plugged when made, unplugged when gone.
class PlayedDevice {
public:
    PlayedDevice();
    ~PlayedDevice();
    PlayedDevice(const PlayedDevice&) = delete;
    PlayedDevice& operator=(const PlayedDevice&) = delete;

    // Why the device cannot be played here; empty when it can.
    const std::string& unavailable() const { return unavailable_; }

    // A new pair of pseudo-terminals, ready when this returns.
    void plug();
    // Ends socat as an unplugged adapter ends: the port's other side closes.
    // The test's own end is closed first.
    void unplug();
    bool plugged() const { return plugged_; }

    // Writes to the device's end; all of it, in order.
    void write(std::string_view bytes);
    // The pseudo-terminal that COM1 leads to while plugged ("/dev/pts/5").
    const std::string& terminal() const { return terminal_; }

    // The path a port name leads to in this prefix, as a Unix path.
    static std::string portPath(const wchar_t* portName);
    // Whether a Unix path exists, seen through wine's drive Z:.
    static bool unixPathExists(const std::string& path);

private:
    void run(const std::string& shellCommand);

    std::string unavailable_;
    std::string com1_;
    std::string com2_;
    std::string dir_;
    std::string terminal_;
    HANDLE far_ = INVALID_HANDLE_VALUE;
    bool plugged_ = false;
};

// The DCB of COM1 through a second handle; false when the port is held
// exclusively (as Windows holds it; wine does not).
bool PeekCom1(DCB& dcb, DWORD& openError);

} // namespace testsupport
