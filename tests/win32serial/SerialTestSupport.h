// SPDX-License-Identifier: MIT
// What the Windows serial tests share: a Dispatcher that runs posted calls on
// the test's own thread, and the device, played under wine by a pair of
// pseudo-terminals (socat) behind COM1 and COM2 of the run's own prefix:
// COM1 is the port under test, COM2 the device's end that the test writes.
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/vacomm/VaComm.h"

namespace testsupport {

using namespace std::chrono_literals;

// Bound on waits for something that must happen; only reached when the code
// under test is broken, so it is generous.
inline constexpr std::chrono::milliseconds kLiveness = 10s;
// How long to watch for something that must not happen.
inline constexpr std::chrono::milliseconds kSettle = 250ms;

// A thread-safe queue of calls, run on the thread that asks for them: the
// user-interface thread of these tests.
class QueueDispatcher : public vacomm::Dispatcher {
public:
    void post(std::function<void()> call) override;

    // Runs calls until `done` holds, looking at it at least every few
    // milliseconds; false when it did not within `bound`.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = kLiveness);
    // Runs every call that is queued or arrives within `window`; how many ran.
    std::size_t runFor(std::chrono::milliseconds window = kSettle);
    // Waits until a call is queued, without running it.
    bool waitQueued(std::chrono::milliseconds bound = kLiveness);
    std::size_t queued() const;

private:
    std::function<void()> take(std::chrono::steady_clock::time_point deadline);

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::function<void()>> calls_;
};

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
