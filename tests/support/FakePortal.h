// SPDX-License-Identifier: MIT
// A stand-in for the remote-desktop portal's frontend (portal_desktop
// frontend) on a D-Bus daemon of its own: the wire's faults without a desktop.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Process.h"

namespace testsupport {

class FakePortal {
public:
    // Starts the bus and the stand-in with `args` (its options: --mute,
    // --no-create-reply, --answer-keys N, --backend NAME); nothing, and why,
    // when either did not come up.
    static std::optional<FakePortal> Start(const std::vector<std::string>& args, std::string& why);

    // "unix:path=..."
    const std::string& busAddress() const { return address_; }
    // What it was asked, one line each.
    std::string requests() const;
    // Sends `signal` to the stand-in: SIGUSR1 closes every session, SIGUSR2
    // gives the backend's name up; SIGTERM takes the frontend off the bus.
    void signal(int signal);

private:
    FakePortal() = default;
    // Declared first, so that it goes last with everything in it.
    std::optional<ScratchDir> dir_;
    Child bus_;
    Child portal_;
    std::string address_;
};

} // namespace testsupport
